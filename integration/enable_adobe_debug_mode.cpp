#include "integration/enable_adobe_debug_mode.h"

#include <ctime>

#include "platform/registry.h"

namespace quorle::integration {

namespace {

namespace reg = platform::registry;

constexpr std::string_view kFlag = "PlayerDebugMode";

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

std::vector<std::string> csxs_versions(int current_year) {
  std::vector<std::string> out;
  for (int year = 2015; year <= current_year + 1; ++year) out.push_back(std::to_string(year - 2005) + ".0");
  return out;
}

std::string csxs_key(const std::string& version) { return "Software\\Adobe\\CSXS." + version; }

bool check_debug_mode() {
  const reg::Hive hive = reg::Hive::current_user();
  for (const auto& version : csxs_versions(local_year())) {
    auto values = hive.read_key(csxs_key(version));
    if (!values) continue;
    const reg::Value* flag = reg::find_value(*values, kFlag);
    if (flag && reg::text_of(*flag) == "1") return true;
  }
  return false;
}

Result<std::string> setup_dev_environment() {
  const reg::Hive hive = reg::Hive::current_user();
  bool any_key = false;
  std::string last_refusal;
  for (const auto& version : csxs_versions(local_year())) {
    const std::string key = csxs_key(version);
    if (auto created = hive.create_key(key); !created) {
      last_refusal = created.error();  // skipped, as a key that cannot be opened is
      continue;
    }
    any_key = true;
    if (auto r = hive.set_value(key, {std::string(kFlag), reg::Type::Sz, "1"}); !r)
      return fail("Windows 注册表写入失败: " + r.error());
  }
  // Not one key took the flag: the switch is not on, whatever the skips say.
  if (!any_key) return fail("Windows 注册表写入失败: " + last_refusal);
  return std::string("Adobe 调试模式已开启，请重启 Premiere Pro");
}

}  // namespace quorle::integration
