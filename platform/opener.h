#pragma once
// Handing paths and links to the desktop: the default application opens them,
// the file manager shows them. Targets come from the page, so they are passed
// to the opener as one argument of an argument vector, never through a shell,
// and only absolute paths and file:, http: and https: links are accepted.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::platform {

// An absolute path, or a link whose scheme is file, http or https (any case).
bool is_openable(std::string_view target);

// Starts the desktop's opener (xdg-open, else `gio open`) on `target` and does
// not wait for it. Fails with the reason a target is refused, or with the
// system's text when no opener can be started.
Result<void> open_with_system(const std::string& target);

// Shows `path` selected in the file manager (the session's FileManager1
// service); where there is none, opens the folder that holds it. Fails only
// when nothing can be started.
Result<void> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace quorle::platform
