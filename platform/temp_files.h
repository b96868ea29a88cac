#pragma once
// Temporary files of the user's media (normalised audio, chunks): they live in a
// folder only this user can enter, and each is created exclusively, so no other
// user can read them or plant a link where we are about to write.

#include <filesystem>
#include <string>

#include "records/result.h"

namespace quorle::platform {

// <system temp folder>/quorle-<uid>, created 0700 when missing. The system temp
// folder is $TMPDIR when it is an absolute path, else /tmp. Refuses a folder
// that is a link or belongs to another user.
Result<std::filesystem::path> private_temp_dir();

// "<seconds since 1970>_<pid>_<counter>": never the same twice in one process,
// and two processes differ by their ids, so names built on it do not collide.
std::string unique_stamp();

// Creates the file `path` (mode 0600) and opens it for writing; fails when
// anything, even a dangling link, is already there. Returns the descriptor.
Result<int> create_exclusive(const std::filesystem::path& path);

}  // namespace quorle::platform
