/*
 * Works out the user's and the program's folders from environment variables, the passwd database,
 * user-dirs.dirs and /proc/self/exe, asking again on each call. The lookups only compute paths;
 * creating a folder is left to ensure_private_dir, so a returned path may not exist. The per-user
 * defaults build on home_dir, so a changed HOME moves them together. An XDG or TMPDIR value counts
 * only when it starts with a slash; otherwise the default applies.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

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

namespace {

// The value of `key` in a user-dirs.dirs text: KEY="$HOME/Path" or KEY="/Path",
// the only two forms the file takes; backslash escapes a character.
std::optional<fs::path> user_dir_value(std::string_view text, std::string_view key) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Demanding =" right after the key rejects longer names that merely begin with it, and comment
    // lines.
    if (!line.starts_with(key) || line.substr(key.size()).find("=\"") != 0) continue;
    line.remove_prefix(key.size() + 2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      std::string_view rest = std::string_view(value).substr(5);
      // "$HOMEwork" leaves "work", which is a different variable name, so the line is skipped.
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      // The leading slashes had to go first: joining an absolute path would replace the home
      // folder, while "Videos" is appended to it.
      found = rest.empty() ? home_dir() : home_dir() / std::string(rest);
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;  // the last line wins, as when the shell sources the file
}

}  // namespace

fs::path videos_dir() {
  fs::path config = home_dir() / ".config";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  std::error_code ec;
  // On failure file_size returns the largest value, so a missing file fails the size test as well.
  if (fs::file_size(config / "user-dirs.dirs", ec) < 64 * 1024 && !ec) {
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto dir = user_dir_value(text, "XDG_VIDEOS_DIR")) {
      // Joining "" adds a trailing slash, so "/home/a" and "/home/a/." both normalize to
      // "/home/a/" and compare equal.
      const fs::path folder = (*dir / "").lexically_normal();
      if (folder != (home_dir() / "").lexically_normal() && folder != "/") return *dir;
    }
  }
  return home_dir() / "Videos";
}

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
  // For /opt/q/bin/app this tries /opt/q/bin/resources, then /opt/q/share/quorle.
  for (fs::path candidate : {*exe / "resources", exe->parent_path() / "share" / "quorle"})
    if (fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建目录 " + dir.string() + ": " + ec.message());
  // Runs for a folder that already existed too, narrowing whatever mode it had.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("无法设置目录权限 " + dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace quorle::platform
