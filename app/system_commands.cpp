/*
 * Answers the page's questions about the machine and the program, from constants, the platform
 * layer or a short child process. For the child processes, one that cannot be run fails the
 * command, while one that runs and exits with an error gives a placeholder text. The disk check is
 * split into path_parent and disk_space_check, which work on plain values and need no Call.
 */
#include "app/system_commands.h"

#include <cstdio>
#include <cstdlib>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "quorle_version.h"
#include "records/utf8.h"

namespace quorle::app {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMargin = 100 * kMiB;

// A child's standard output as text: invalid bytes replaced, white space trimmed.
std::string output_text(const std::string& out) {
  std::string text = utf8::lossy(out);
  return std::string(utf8::trim(text));
}

}  // namespace

Result<Answer> get_platform(Call&) { return Answer::value("linux"); }

Result<Answer> get_os_version(Call&) {
  auto r = platform::run_process("uname", {"-s", "-r"});
  if (!r) return fail("Failed to get Linux version");
  if (!r->success()) return Answer::value("Linux Unknown");
  return Answer::value(output_text(r->out));
}

Result<Answer> get_app_version(Call&) { return Answer::value(QUORLE_VERSION); }

Result<Answer> get_hostname(Call&) {
  // The environment variable wins over the hostname program; a value that is not valid UTF-8 is
  // passed over.
  if (const char* name = std::getenv("COMPUTERNAME"); name && utf8::is_valid(name))
    return Answer::value(std::string(name));
  auto r = platform::run_process("hostname", {});
  if (!r) return fail("Failed to get hostname");
  if (!r->success()) return Answer::value("Unknown");
  return Answer::value(output_text(r->out));
}

Result<Answer> get_system_fonts(Call&) {
  auto names = platform::font_families();
  if (!names) return fail("获取系统字体失败: " + names.error());
  return Answer::value(Json(*names));
}

Result<Answer> get_screen_size(Call&) {
  // The lambda holds its own share of the slot, so the slot lives as long as either side needs it.
  auto size = std::make_shared<std::optional<platform::desktop::ScreenSize>>();
  bool asked = platform::desktop::run_on_main([size] { *size = platform::desktop::window_monitor_size("main"); });
  // A made-up size would place the window off a smaller screen; the page has
  // its own fallback for a failure.
  if (!asked) return fail("获取屏幕尺寸失败: 窗口系统不可用");
  // Here the main thread did run the query, but it found no size.
  if (!*size) return fail("获取屏幕尺寸失败: 找不到主窗口或它所在的显示器");
  return Answer::value(Json::array({(*size)->width, (*size)->height}));
}

// Works on the text alone and never touches the disk. "/a//b/" first loses its last slash, the
// search then stops at the second slash before "b", and the doubled slash is dropped: "/a".
// "/b.mp4" gives "/", and "b.mp4" gives the empty string.
std::optional<std::string> path_parent(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // empty, or only slashes: a root
  auto slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(path.substr(0, parent_end));
}

// The comparison uses bytes because the MiB figures are rounded down. With 524288000 bytes
// available and an estimate of 419430401, required is 524288001: both figures read 500, yet
// sufficient is false.
Json disk_space_check(uint64_t available, uint64_t estimated) {
  uint64_t required = estimated + kMargin;  // unsigned: wraps like the reply promises
  return Json{{"available_mb", available / kMiB},
              {"available_space", available},
              {"required_mb", required / kMiB},
              {"required_space", required},
              {"sufficient", available >= required}};
}

Result<Answer> check_disk_space(Call& call) {
  auto file = call.arg<std::string>("filePath");
  auto estimated = call.arg<uint64_t>("estimatedSize");
  auto folder = path_parent(file);
  // Only an empty path or a root fails here; a bare file name goes on with the empty folder.
  if (!folder) return fail("无效的文件路径");
  auto available = platform::available_bytes(*folder);
  if (!available) return fail("Failed to get disk space on Linux");
  Json reply = disk_space_check(*available, estimated);
  std::printf("💽 磁盘空间检查:\n   可用空间: %llu MB\n   需要空间: %llu MB\n",
              static_cast<unsigned long long>(reply["available_mb"].get<uint64_t>()),
              static_cast<unsigned long long>(reply["required_mb"].get<uint64_t>()));
  std::fflush(stdout);
  return Answer::value(reply);
}

}  // namespace quorle::app
