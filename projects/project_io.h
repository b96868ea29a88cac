#pragma once
// The page's own reads and writes of project files, byte for byte.

#include <cstdint>
#include <string>

#include "records/result.h"

namespace quorle::projects {

// Writes `data` to `path` as given, replacing the file whole (see
// replace_document); missing folders are not created.
Result<void> save_project(const std::string& data, const std::string& path);

// The most a project file may hold; a larger one is refused unread.
constexpr std::uint64_t kProjectFileCap = 128ull << 20;

// The whole file as text, unparsed. Only regular files up to the cap are read.
Result<std::string> load_project(const std::string& path);

// Makes sure "result" exists in the working folder; answers "result".
Result<std::string> create_result_directory();

}  // namespace quorle::projects
