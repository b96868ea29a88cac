#include "integration/cli_launcher.h"

#include "integration/install_plugin.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/process.h"
#include "platform/windows_folders.h"

namespace quorle::integration {

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

constexpr std::string_view kEnvironment = "Environment";

// Any kind of entry, links included.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

fs::path launcher_path() { return cli_tool_install_dir() / "quorle-cli.cmd"; }

std::string tool_dir_key() { return platform::cli_tool_path_key(path_text(cli_tool_install_dir())); }

// The value's name as stored ("PATH", "path"...), "Path" when there is none.
Result<std::string> user_path_value_name(const reg::Hive& hive) {
  auto values = hive.read_key(kEnvironment);
  if (!values) return fail("读取 Windows 用户环境变量失败: " + values.error());
  const reg::Value* v = reg::find_value(*values, "path");
  return v ? v->name : std::string("Path");
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ";" : "") + entries[i];
  return out;
}

bool configured(const std::string& path_text) {
  const std::string key = tool_dir_key();
  for (const auto& entry : platform::path_entries(path_text))
    if (platform::cli_tool_path_key(entry) == key) return true;
  return false;
}

}  // namespace

const std::vector<std::string>& cli_binary_names() {
  // The third is the name the program has on this platform.
  static const std::vector<std::string> names = {"quorle-cli.exe", "quorle-cli-x86_64-pc-windows-msvc.exe",
                                                 "quorle-cli"};
  return names;
}

std::optional<fs::path> locate_cli_binary() {
  std::vector<fs::path> folders;
  if (auto res = platform::resource_dir()) {
    folders.push_back(*res);
    folders.push_back(*res / "binaries");
  }
  if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) {
    std::error_code ec;
    fs::path resolved = fs::canonical(*exe, ec);
    const fs::path d = (ec ? *exe : resolved).parent_path();
    for (const fs::path& f : {d, d / "binaries", d / ".." / "Resources", d / ".." / "Resources" / "binaries",
                              d / ".." / "binaries", d / ".." / ".." / "binaries"})
      folders.push_back(f);
  }
  for (const auto& folder : folders)
    for (const auto& name : cli_binary_names())
      if (entry_exists(folder / name)) return folder / name;
  return std::nullopt;
}

fs::path cli_tool_install_dir() {
  return platform::windows_folder(platform::WindowsFolder::LocalAppData) / "Programs" / "quorle" / "bin";
}

std::string cli_launcher_text(const fs::path& exe) { return "@echo off\r\n\"" + path_text(exe) + "\" %*\r\n"; }

UserPath read_user_path() {
  const reg::Hive hive = reg::Hive::current_user();
  auto values = hive.read_key(kEnvironment);
  if (!values) return {};
  const reg::Value* v = reg::find_value(*values, "path");
  if (!v) return {};
  auto text = reg::text_of(*v);
  if (!text)
    return {
        {},
        std::nullopt,
        "读取 Windows 用户环境变量失败: " + v->name + " 的类型 " + std::string(reg::type_name(v->type)) + " 不是文本"};
  return {*text, v->type, std::nullopt};
}

Result<void> write_user_path(const std::string& text, reg::Type type) {
  const reg::Hive hive = reg::Hive::current_user();
  if (auto r = hive.create_key(kEnvironment); !r) return fail("打开 Windows 用户环境变量失败: " + r.error());
  auto name = user_path_value_name(hive);
  if (!name) return fail(name.error());
  if (auto r = hive.set_value(kEnvironment, {*name, type, text}); !r)
    return fail("写入 Windows 用户 PATH 失败: " + r.error());
  reg::broadcast_setting_change("Environment");
  return {};
}

Result<CliToolStatus> install_cli_launcher() {
  auto exe = locate_cli_binary();
  if (!exe) {
    std::string names;
    for (const auto& n : cli_binary_names()) names += (names.empty() ? "" : ", ") + n;
    return fail("未找到命令行工具二进制，已尝试文件名: " + names);
  }
  const fs::path dir = cli_tool_install_dir(), launcher = launcher_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建命令行工具目录失败: " + platform::os_error_text(ec.value()));
  if (entry_exists(launcher) && (fs::remove(launcher, ec), ec))
    return fail("删除旧的命令行工具入口失败: " + platform::os_error_text(ec.value()));
  if (auto r = platform::replace_file(launcher, cli_launcher_text(*exe), platform::FileMode::Document); !r)
    return fail("写入 Windows 命令行工具启动脚本失败: " + r.error());

  UserPath path = read_user_path();
  if (path.refusal) return fail(*path.refusal);
  if (!configured(path.text)) {
    std::vector<std::string> entries = platform::path_entries(path.text);
    entries.push_back(path_text(dir));
    if (auto r = write_user_path(joined(entries), path.type.value_or(reg::Type::Sz)); !r) return fail(r.error());
  }
  return cli_tool_status();
}

Result<CliToolStatus> uninstall_cli_launcher() {
  const fs::path launcher = launcher_path();
  std::error_code ec;
  if (entry_exists(launcher) && (fs::remove(launcher, ec), ec))
    return fail("删除命令行工具入口失败: " + platform::os_error_text(ec.value()));
  UserPath path = read_user_path();
  if (path.refusal) return fail(*path.refusal);
  auto kept = platform::path_entries_except(path.text, tool_dir_key());
  if (auto r = write_user_path(joined(kept), path.type.value_or(reg::Type::Sz)); !r) return fail(r.error());
  return cli_tool_status();
}

CliToolStatus cli_tool_status() {
  CliToolStatus s;
  s.install_path = path_text(launcher_path());
  if (auto exe = locate_cli_binary()) s.target_path = path_text(*exe);
  s.installed = entry_exists(launcher_path());
  s.path_configured = configured(read_user_path().text);
  return s;
}

}  // namespace quorle::integration
