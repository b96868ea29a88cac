#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorle::platform {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path app_data_dir() {
  // XDG says a relative value is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "com.quorle";
  return home_dir() / ".local" / "share" / "com.quorle";
}

fs::path app_cache_dir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return fs::path(x) / "com.quorle";
  return home_dir() / ".cache" / "com.quorle";
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

fs::path documents_dir() { return home_dir() / "Documents"; }
fs::path downloads_dir() { return home_dir() / "Downloads"; }

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_dir() {
  if (const char* r = std::getenv("QUORLE_RESOURCE_DIR"); r && *r == '/') return fs::path(r);
  auto exe = executable_dir();
  if (!exe) return std::nullopt;
  std::error_code ec;
  for (fs::path candidate : {*exe / "resources", exe->parent_path() / "share" / "quorle"})
    if (fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建目录 " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return fail("无法设置目录权限 " + dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace quorle::platform
