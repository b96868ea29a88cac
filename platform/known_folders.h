#pragma once
// Where the user's folders are. On Linux: the app data folder is
// $XDG_DATA_HOME/com.quorle (default ~/.local/share/com.quorle), documents and
// downloads are $HOME/Documents and $HOME/Downloads.

#include <filesystem>
#include <optional>

#include "records/result.h"

namespace quorle::platform {

std::filesystem::path home_dir();
std::filesystem::path app_data_dir();
std::filesystem::path documents_dir();
std::filesystem::path downloads_dir();
// The XDG videos folder: XDG_VIDEOS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs
// (default ~/.config), else $HOME/Videos. A value naming the home folder itself
// (XDG's way of turning a folder off) counts as none.
std::filesystem::path videos_dir();
// $XDG_CACHE_HOME/com.quorle (default ~/.cache/com.quorle).
std::filesystem::path app_cache_dir();
// The system's temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();

// The folder of the running program, from /proc/self/exe.
std::optional<std::filesystem::path> executable_dir();
// The application's resource folder: "resources" beside the executable (a
// build or unpacked tree), else the install prefix's share/quorle folder;
// none when neither exists. QUORLE_RESOURCE_DIR (an absolute path) names it
// instead, for a tree whose resources lie elsewhere.
std::optional<std::filesystem::path> resource_dir();

// Creates `dir` (and its parents) if needed and makes it private to the user
// (0700): folders that hold secrets or temporary copies of the user's media.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quorle::platform
