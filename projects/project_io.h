#pragma once
// The page's own reads and writes of project files, byte for byte.

#include <string>

#include "records/result.h"

namespace quorle::projects {

// Writes `data` to `path` as given, replacing the file whole (see
// replace_document); missing folders are not created.
Result<void> save_project(const std::string& data, const std::string& path);

// The whole file as text, unparsed.
Result<std::string> load_project(const std::string& path);

// Makes sure "result" exists in the working folder; answers "result".
Result<std::string> create_result_directory();

}  // namespace quorle::projects
