#pragma once
// Copies of a file under a new name (a media file into a project, a model
// into a new folder, a plug-in's program into place), written through the
// stager: the copy takes its name only once whole, never goes through a link
// someone put at the target, and gets the mode asked for, never the source's
// (another user's 0666 or set-id file would give the user a copy others may
// write, or one that runs as the user).

#include <filesystem>

#include "platform/stager.h"
#include "records/result.h"

namespace quorle::platform {

// Copies the regular file `source` (a pipe or a device there is refused, not
// waited on) to `target`. The system's text on failure.
Result<void> copy_file_staged(const std::filesystem::path& source, const std::filesystem::path& target, FileMode mode);

// The same from a file already open for reading (from its current offset).
Result<void> copy_descriptor_staged(int source, const std::filesystem::path& target, FileMode mode);

}  // namespace quorle::platform
