#pragma once
// Where the ffmpeg and ffprobe programs are. A copy bundled with the program
// (in its own folder or its "binaries" folder) serves when present; otherwise
// the distribution's programs on PATH. Folders above the program's own are
// never searched: any user could plant a program there.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/result.h"

namespace quorle::media {

// What a search looks at: the running program and the environment. Tests
// give their own.
struct ProgramSearch {
  Result<std::filesystem::path> exe = fail("unset");
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// The running program and the process environment.
ProgramSearch this_program();

// QUORLE_FFMPEG_PATH, then FFMPEG_PATH (returned as they are when they name
// anything that exists), then the bundled copies, then PATH. Errors are also
// written to standard error behind "[FFMPEG] ERROR: ".
Result<std::filesystem::path> find_ffmpeg();
Result<std::filesystem::path> find_ffmpeg(const ProgramSearch& search);

// ffprobe beside the ffmpeg named by those variables, then the bundled copies,
// then PATH.
Result<std::filesystem::path> find_ffprobe();
Result<std::filesystem::path> find_ffprobe(const ProgramSearch& search);

// Windows gives paths a short 8.3 form; Linux paths have only one form.
std::filesystem::path get_short_path_name(const std::filesystem::path& path);

}  // namespace quorle::media
