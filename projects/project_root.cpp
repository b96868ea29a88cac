#include "projects/project_root.h"

#include <cstdio>

#include "platform/path_helpers.h"
#include "platform/settings_store.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;

fs::path resolve_project_directory() {
  const fs::path data = platform::resolve_app_data_dir();
  {
    auto doc = platform::read_app_json();
    if (doc && doc->is_object()) {
      auto cfg = doc->find("app_config");
      if (cfg != doc->end() && cfg->is_object()) {
        auto dir = cfg->find("projectDirectory");
        if (dir != cfg->end() && dir->is_string()) {
          const std::string root = dir->get<std::string>();
          if (utf8::is_valid(root) && !utf8::trim(root).empty()) {
            std::printf("✅ 使用配置的项目目录: %s\n", root.c_str());
            std::fflush(stdout);
            return root;
          }
        }
      }
    }
  }
  std::printf("⚠️ 使用默认应用数据目录: %s\n", data.c_str());
  std::fflush(stdout);
  return data;
}

Result<fs::path> project_folder(std::string_view name) {
  return project_folder_in(resolve_project_directory(), name);
}

Result<fs::path> project_folder_in(const fs::path& root, std::string_view name) {
  const std::string folder = platform::sanitize_file_name(name);
  if (folder.empty() || folder == "." || folder == ".." || folder.find('\0') != std::string::npos) {
    return fail("Invalid project name: \"" + utf8::lossy(folder.substr(0, folder.find('\0'))) + "\"");
  }
  return root / folder;
}

}  // namespace quorle::projects
