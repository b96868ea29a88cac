#include "app/open_project_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/settings_store.h"
#include "projects/project_root.h"

namespace quorle::app {

namespace fs = std::filesystem;
using json::Json;

namespace {

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

void add_path(std::vector<std::string>& out, const std::string& p) {
  if (p.empty() || !fs::path(p).is_absolute()) return;
  out.push_back(fs::path(p).lexically_normal().string());
}

// The open project's folder: `currentProject` is the folder itself; a bare name
// lies in the projects folder under its folder name ("a b" lives in a_b). A
// folder path that ends in the name rather than the folder name is taken as
// the folder beside it that the name makes.
std::optional<fs::path> open_project_folder() {
  auto doc = platform::read_app_json();
  if (!doc) return std::nullopt;
  const Json& config = doc->contains("app_config") ? (*doc)["app_config"] : Json();
  std::string current = text_of(config, "currentProject");
  if (current.empty()) return std::nullopt;
  fs::path folder(current);
  std::error_code ec;
  if (folder.is_absolute()) {
    if (fs::is_directory(folder, ec) || !folder.has_filename()) return folder;
    auto named = projects::project_folder_in(folder.parent_path(), folder.filename().string());
    return named && fs::is_directory(*named, ec) ? *named : folder;
  }
  if (folder.has_parent_path()) return std::nullopt;  // a name only, never a way up
  std::string projects = text_of(config, "projectDirectory");
  fs::path base = projects.empty() ? platform::documents_dir() / "quorle" : fs::path(projects);
  auto named = projects::project_folder_in(base, current);
  if (!named) return std::nullopt;
  return *named;
}

}  // namespace

std::vector<std::string> project_media_paths(const Json& project) {
  std::vector<std::string> out;
  if (!project.is_object()) return out;
  add_path(out, text_of(project, "audio_path"));
  add_path(out, text_of(project, "video_path"));
  if (project.contains("mediaFiles") && project["mediaFiles"].is_array())
    for (const Json& m : project["mediaFiles"])
      for (const char* key : {"path", "audio_path", "peaks_json_path"}) add_path(out, text_of(m, key));
  return out;
}

namespace {

bool folder_lists(const fs::path& folder, const std::string& path) {
  auto text = platform::read_own_file(folder / "project.json");
  if (!text) return false;
  auto project = json::parse(*text);
  if (!project) return false;
  auto listed = project_media_paths(*project);
  return std::find(listed.begin(), listed.end(), path) != listed.end();
}

bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin(), d = folder.begin();
  for (; d != folder.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return f != file.end();
}

// A file the page imports as media, by the name it really has: the user keeps
// media anywhere, and nothing else outside the page's reach is served.
bool media_file_name(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view known : {".mp4", ".mov", ".webm", ".mp3", ".wav", ".m4a", ".aac"})
    if (ext == known) return true;
  return false;
}

}  // namespace

bool holds_media(int fd) {
  struct stat st;
  unsigned char b[12] = {};
  if (::fstat(fd, &st) != 0) return false;
  const ssize_t n = ::pread(fd, b, sizeof b, 0);
  if (n < 4) return false;
  const auto is = [&](std::size_t at, std::string_view s) {
    return std::size_t(n) >= at + s.size() && std::memcmp(b + at, s.data(), s.size()) == 0;
  };
  // ISO media begins with a box: its size (0: to the end, 1: a 64-bit size
  // follows), then its type. A size past the file's end is text, not a box.
  const uint32_t box = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (box <= 1 || (box >= 8 && box <= uint64_t(st.st_size)))
    for (std::string_view type : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
      if (is(4, type)) return true;
  if (b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return true;  // Matroska, WebM
  if ((is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE")) return true;
  if (is(0, "ID3") || is(0, "ADIF")) return true;
  return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0;  // an MPEG audio frame (MP3) or ADTS (AAC)
}

bool open_project_lists(const std::string& path) {
  auto folder = open_project_folder();
  return folder && folder_lists(*folder, path);
}

bool open_project_serves(const std::string& path, const std::string& opened, int fd,
                         std::span<const platform::acl::Scope* const> fs_scopes) {
  auto folder = open_project_folder();
  if (!folder || !folder_lists(*folder, path)) return false;
  // Judged on the file that was opened: a link inside the project may point
  // anywhere, and may be changed at any moment.
  const fs::path real(opened);
  std::error_code ec;
  const fs::path real_folder = fs::canonical(*folder, ec);
  if (!ec && inside(real, real_folder)) return true;
  if (platform::acl::check_real_path(fs_scopes, opened).ok() && platform::acl::check_path(fs_scopes, path).ok())
    return true;
  // Anywhere else only media: a text file renamed clip.mp4 is not served.
  return media_file_name(real) && holds_media(fd);
}

platform::MediaRoute::Lookup open_project_lookup(const platform::acl::Grants& grants, const std::string& window) {
  auto scopes = std::make_shared<std::vector<platform::acl::Scope>>();
  if (auto admitted = platform::acl::check(grants, "plugin:fs|read_file", window, platform::acl::Origin::Local))
    for (const auto* s : admitted->scopes) scopes->push_back(*s);
  return [scopes](const std::string& path, const std::string& opened, int fd) {
    std::vector<const platform::acl::Scope*> list;
    for (const auto& s : *scopes) list.push_back(&s);
    return open_project_serves(path, opened, fd, list);
  };
}

}  // namespace quorle::app
