#include <gtest/gtest.h>

#include <ctime>

#include "integration/enable_adobe_debug_mode.h"
#include "integration/tests/fixture.h"

namespace quorle::integration {
namespace {

namespace reg = platform::registry;

using DebugModeTest = UserFixture;

int this_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

TEST(CsxsVersions, StartAtTenAndGrowByOneAYear) {
  auto v2026 = csxs_versions(2026);
  ASSERT_EQ(v2026.size(), 13u);
  EXPECT_EQ(v2026.front(), "10.0");
  EXPECT_EQ(v2026.back(), "22.0");
  EXPECT_EQ(csxs_versions(2014), std::vector<std::string>{"10.0"});
  EXPECT_TRUE(csxs_versions(2013).empty());
  EXPECT_EQ(csxs_key("10.0"), "Software\\Adobe\\CSXS.10.0");
}

TEST_F(DebugModeTest, OnlyTheTextOneCountsAsSet) {
  const std::string highest = csxs_key(csxs_versions(this_year()).back());
  struct Case {
    const char* what;
    reg::Value flag;
    bool set;
  } cases[] = {
      {"text 1", {"PlayerDebugMode", reg::Type::Sz, "1"}, true},
      {"1 with NULs", {"PlayerDebugMode", reg::Type::Sz, std::string("1\0\0", 3)}, true},
      {"expandable, other case", {"playerdebugmode", reg::Type::ExpandSz, "1"}, true},
      {"DWORD 1", reg::dword_value("PlayerDebugMode", 1), false},
      {"1 and a blank", {"PlayerDebugMode", reg::Type::Sz, "1 "}, false},
      {"01", {"PlayerDebugMode", reg::Type::Sz, "01"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(registry_file);
    ASSERT_TRUE(hive().create_key(highest).ok());
    ASSERT_TRUE(hive().set_value(highest, c.flag).ok());
    EXPECT_EQ(check_debug_mode(), c.set);
  }
}

TEST_F(DebugModeTest, SetupWritesEveryVersionAndOverwritesADword) {
  EXPECT_FALSE(check_debug_mode());
  ASSERT_TRUE(hive().create_key(csxs_key("10.0")).ok());
  ASSERT_TRUE(hive().set_value(csxs_key("10.0"), reg::dword_value("PlayerDebugMode", 1)).ok());
  EXPECT_EQ(setup_dev_environment().value_or("?"), "Adobe 调试模式已开启，请重启 Premiere Pro");
  for (const auto& version : csxs_versions(this_year())) {
    auto values = hive().read_key(csxs_key(version));
    ASSERT_TRUE(values.ok()) << version;
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ((*values)[0].type, reg::Type::Sz);
    EXPECT_EQ((*values)[0].data, "1");
  }
  EXPECT_TRUE(check_debug_mode());
}

TEST_F(DebugModeTest, SetupFailsWhenNoKeyCanBeCreated) {
  write_file(registry_file, R"({"keys": [{"path": "Software\\Adobe", "denied": true}]})");
  auto r = setup_dev_environment();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Windows 注册表写入失败: Access is denied. (os error 5)");
  EXPECT_FALSE(check_debug_mode());

  // One key that can be created is enough; the denied ones are passed over.
  write_file(registry_file, R"({"keys": [{"path": "Software\\Adobe\\CSXS.10.0", "denied": true}]})");
  EXPECT_TRUE(setup_dev_environment().ok());
  EXPECT_TRUE(check_debug_mode());
}

}  // namespace
}  // namespace quorle::integration
