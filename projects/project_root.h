#pragma once
// Where projects live: the project root (configured in app.json or the
// application data folder) and one folder per project, named after it.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::projects {

// The name with each of : < > " / \ | ? * replaced by "_".

// app.json's app_config.projectDirectory when it is a string that is not blank,
// else the application data folder. Prints which one it chose.
std::filesystem::path resolve_project_directory();

// The folder of the project `name` under the project root. Names that would
// point at the root itself or above it ("", ".", "..") or that hold a NUL are
// refused.
Result<std::filesystem::path> project_folder(std::string_view name);
// The same for a project root the caller chose.
Result<std::filesystem::path> project_folder_in(const std::filesystem::path& root, std::string_view name);

}  // namespace quorle::projects
