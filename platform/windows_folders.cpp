/*
 * Maps Windows folders and drive paths to places on the local file system. windows_folder asks the
 * environment first and then falls back to a fixed choice; drive-style text from either route goes
 * through host_path, which places it below the folder drive_root finds.
 */
#include "platform/windows_folders.h"

#include <cstdlib>
#include <string>

#include "platform/known_folders.h"
#include "platform/settings_store.h"
#include "records/utf8.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// $XDG_<name> when it is absolute (XDG ignores relative values), else HOME/fallback.
fs::path xdg_dir(const char* name, const char* fallback) {
  if (const char* x = std::getenv(name); x && *x == '/') return x;
  return home_dir() / fallback;
}

// "C:" and "C:\x" count as drive paths. "C:x" does not, so host_path leaves it as local text.
bool is_drive_path(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::string_view windows_folder_variable(WindowsFolder folder) {
  switch (folder) {
    case WindowsFolder::AppData:
      return "APPDATA";
    case WindowsFolder::LocalAppData:
      return "LOCALAPPDATA";
    case WindowsFolder::UserProfile:
      return "USERPROFILE";
    case WindowsFolder::ProgramFiles:
      return "ProgramFiles";
    case WindowsFolder::ProgramFilesX86:
      return "ProgramFiles(x86)";
  }
  return {};
}

std::optional<fs::path> windows_folder_from_env(WindowsFolder folder) {
  auto v = env_text(std::string(windows_folder_variable(folder)).c_str());
  if (!v) return std::nullopt;
  return host_path(*v);
}

fs::path windows_folder(WindowsFolder folder) {
  if (auto v = windows_folder_from_env(folder)) return *v;
  switch (folder) {
    case WindowsFolder::AppData:
      return xdg_dir("XDG_CONFIG_HOME", ".config");
    case WindowsFolder::LocalAppData:
      return xdg_dir("XDG_DATA_HOME", ".local/share");
    case WindowsFolder::UserProfile:
      return home_dir();
    case WindowsFolder::ProgramFiles:
      return host_path("C:\\Program Files");
    case WindowsFolder::ProgramFilesX86:
      return host_path("C:\\Program Files (x86)");
  }
  return home_dir();
}

fs::path drive_root() {
  // The setting is used as written, here and below: host_path itself calls drive_root, so sending
  // the value through it could recurse without end.
  if (auto v = env_text("QUORLE_DRIVE_ROOT")) return *v;
  // When app.json cannot be read or has no usable entry, the default folder below applies and no
  // error is reported.
  if (auto doc = read_app_json(); doc && doc->is_object()) {
    auto it = doc->find("windows_drive_root");
    if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return resolve_app_data_dir() / "drives";
}

fs::path host_path(std::string_view p) {
  if (!is_drive_path(p)) return fs::path(std::string(p));
  // One case for the letter, so "d:\x" and "D:\x" meet in the same folder on a case-sensitive file
  // system.
  char letter = p[0] >= 'a' ? char(p[0] - 'a' + 'A') : p[0];
  fs::path out = drive_root() / std::string(1, letter);
  std::string part;
  // Empty parts are skipped: "d:\Games\\x/" becomes "<root>/D/Games/x".
  for (char c : p.substr(2)) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) out /= part;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out /= part;
  return out;
}

}  // namespace quorle::platform
