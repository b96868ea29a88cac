#pragma once
// Path and file-name helpers the installers and file commands share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::platform {

// The name with each of : < > " / \ | ? * replaced by one underscore; nothing
// else changes (same number of characters).
std::string sanitize_file_name(std::string_view name);

// The components of a path split at either separator, so two spellings of one
// path compare equal; a leading separator stands as a first "/" component.
std::vector<std::string> path_components(std::string_view path);

// A PATH entry in the form used to compare entries: slashes become
// backslashes, trailing backslashes go, ASCII letters are lowered.
std::string cli_tool_path_key(std::string_view path);

// The entries of a semicolon-separated PATH value, trimmed of white space, in
// order, without empty entries (invalid UTF-8 replaced by U+FFFD).
std::vector<std::string> path_entries(std::string_view path_value);
// The same without those whose compared form equals `launcher_key`
// (already in `cli_tool_path_key` form). Entries are kept as written.
std::vector<std::string> path_entries_except(std::string_view path_value, std::string_view launcher_key);

// A real directory (not a link) whose name is valid UTF-8 and ends in ".app".
bool is_app_bundle_path(const std::filesystem::directory_entry& entry);
// The first application bundle among the folder's entries, in listing order;
// entries that cannot be read are passed over.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& folder);

}  // namespace quorle::platform
