#pragma once
// The Windows folders the installers write to, on a Linux machine.
//
// APPDATA, LOCALAPPDATA, USERPROFILE, ProgramFiles and ProgramFiles(x86) come
// from the environment when set (valid UTF-8, not empty), else from their
// Linux counterparts: the XDG config and data folders, the home folder, and
// the Program Files folders of drive C. A drive path ("D:\Program Files")
// lies under the drive-root folder: the letter's folder there ("<root>/D"),
// then the rest with backslashes as separators.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorle::platform {

enum class WindowsFolder { AppData, LocalAppData, UserProfile, ProgramFiles, ProgramFilesX86 };

// The environment variable's name of the folder ("ProgramFiles(x86)").
std::string_view windows_folder_variable(WindowsFolder folder);
// The folder from its variable only: none when the variable is unset, empty or not valid UTF-8.
std::optional<std::filesystem::path> windows_folder_from_env(WindowsFolder folder);
// The folder from its variable, else the Linux counterpart.
std::filesystem::path windows_folder(WindowsFolder folder);

// The folder the drive letters live in: QUORLE_DRIVE_ROOT when set, else
// `windows_drive_root` of app.json when it is a non-empty text, else the
// "drives" folder of the application data folder.
std::filesystem::path drive_root();
// A path as written on Windows, as a path here: "X:\a\b" and "X:/a/b" map
// under the drive root; any other text is taken as a local path unchanged.
std::filesystem::path host_path(std::string_view windows_path);

}  // namespace quorle::platform
