#include "app/open_project_media.h"

#include <algorithm>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/settings_store.h"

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
// lies in the projects folder.
std::optional<fs::path> open_project_folder() {
  auto doc = platform::read_app_json();
  if (!doc) return std::nullopt;
  const Json& config = doc->contains("app_config") ? (*doc)["app_config"] : Json();
  std::string current = text_of(config, "currentProject");
  if (current.empty()) return std::nullopt;
  fs::path folder(current);
  if (folder.is_absolute()) return folder;
  if (folder.has_parent_path()) return std::nullopt;  // a name only, never a way up
  std::string projects = text_of(config, "projectDirectory");
  fs::path base = projects.empty() ? platform::documents_dir() / "quorle" : fs::path(projects);
  return base / folder;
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

bool open_project_lists(const std::string& path) {
  auto folder = open_project_folder();
  if (!folder) return false;
  auto text = platform::read_whole_file(*folder / "project.json");
  if (!text) return false;
  auto project = json::parse(*text);
  if (!project) return false;
  auto listed = project_media_paths(*project);
  return std::find(listed.begin(), listed.end(), path) != listed.end();
}

}  // namespace quorle::app
