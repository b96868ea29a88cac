#pragma once
// Where projects live: the project root (configured in app.json or the
// application data folder) and one folder per project, named after it.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::projects {

// app.json's app_config.projectDirectory when it is a string that is not blank,
// else the application data folder. Prints which one it chose.
std::filesystem::path resolve_project_directory();
// The same folder, without the line.
std::filesystem::path project_directory();

// The folder name of the project `name`, by the page's rule, so that the page
// and the core meet in one folder: white space trimmed at both ends, each of
// < > : " / \\ | ? * and each control character (below U+0020) made "_", then
// each run of white space made one "_".
std::string project_folder_name(std::string_view name);

// The folders beside the projects that are never a project: the model store's
// "models" and the editor plug-ins' "plugin_data".
bool is_reserved_folder_name(std::string_view folder);

// Makes `folder`, where output goes, when it is missing. A folder inside the project root is
// a project's: that of a project deleted meanwhile is not made again («项目 "X" 已不存在»), as
// only a create makes a project's folder. Else the system's reason.
Result<void> make_output_folder(const std::filesystem::path& folder);

// The folder of the project `name` under the project root. Names that would
// point at the root itself or above it ("", ".", ".."), that hold a NUL or
// that name a reserved folder are refused.
Result<std::filesystem::path> project_folder(std::string_view name);
// The same rule under another root.
Result<std::filesystem::path> project_folder_in(const std::filesystem::path& root, std::string_view name);

}  // namespace quorle::projects
