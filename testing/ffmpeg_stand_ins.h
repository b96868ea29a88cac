#pragma once
// Stand-in ffmpeg programs that fail the ways a real run can, for tests of
// what the program keeps of its earlier outputs. Each is a small script
// (the output is its last argument) that the test points QUORLE_FFMPEG_PATH at.

#include <filesystem>
#include <optional>
#include <string>

#include "testing/fixtures.h"

namespace quorle::testing {

enum class FfmpegFault {
  Missing,           // no ffmpeg to be found at all
  ExitsWithError,    // prints a reason and exits 1
  KilledHalfWay,     // the real ffmpeg, killed with its caller once it has written part of the output
  ExitsWithoutFile,  // exits 0 having written nothing
  RandomBytes,       // exits 0 having written 50,000 bytes of no format
  CutShort,          // the real ffmpeg on the first half second of the input only, exit 0
};

// Writes the stand-in for `fault` into `folder` and gives its path (for
// Missing, a path where nothing is).
std::filesystem::path write_ffmpeg_stand_in(const std::filesystem::path& folder, FfmpegFault fault);

// Points this process and its children at the stand-in for `fault` (written
// into `folder`) for the object's life; for Missing no ffmpeg can be found:
// the variables that name one are unset and PATH is a folder where none is.
class ScopedFfmpegStandIn {
 public:
  ScopedFfmpegStandIn(const std::filesystem::path& folder, FfmpegFault fault);

 private:
  std::string stand_in_;
  ScopedEnv chosen_, other_;
  std::optional<ScopedEnv> path_;
};

// Points this process and its children at the real ffmpeg started with
// `options` ahead of the caller's arguments ("-t 0.5" cuts the input short),
// where no ffprobe can be found: PATH is a folder that holds only ffmpeg.
class ScopedFfmpegWithoutFfprobe {
 public:
  ScopedFfmpegWithoutFfprobe(const std::filesystem::path& folder, const std::string& options);

 private:
  std::string stand_in_, only_ffmpeg_;
  ScopedEnv chosen_, other_, path_;
};

}  // namespace quorle::testing
