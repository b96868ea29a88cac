#pragma once
// Putting a downloaded new version in place: saving the download, starting an
// installer, and installing the application bundle of a disk image. Nothing
// downloaded is started or mounted before "<file>.sig" beside it verifies
// against the build's key.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::integration {

Result<void> save_downloaded_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& data);

// Starts the signed program at `path` with no arguments and does not wait.
Result<void> run_installer(const std::filesystem::path& path, const std::string& pubkey);

// The applications folder: `applications_dir` of app.json when it is a
// non-empty text, else "/Applications".
std::filesystem::path applications_dir();
// The mount point named by hdiutil's attach output: the text after the last
// tab of the first line that holds "/Volumes/" (the whole line without a tab).
std::optional<std::string> mount_point_of(std::string_view attach_output);
// Mounts the signed image, copies its quorle.app beside the installed one,
// swaps the two only once the copy is whole, and starts the new one. The
// caller then ends the program.
Result<void> install_mac_update(const std::filesystem::path& dmg, const std::string& pubkey);

}  // namespace quorle::integration
