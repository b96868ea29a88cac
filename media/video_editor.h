#pragma once
// The record of a cut job: which file, which ranges to remove, which ffmpeg.

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/result.h"

namespace quorle::media {

struct VideoEditor {
  std::filesystem::path input_path;
  std::vector<std::pair<double, double>> segments;  // (start, length) in seconds
  std::filesystem::path ffmpeg_path;
};

struct VideoEditorError {
  enum class Kind { FfmpegCommandFailed, IoError, InvalidSegment, InvalidInputFile, FfmpegNotFound };
  Kind kind = Kind::IoError;
  std::string text;              // command output, system message or file text
  double start = 0, length = 0;  // of an invalid segment
};

// The text the user sees for an error.
std::string video_editor_error_display(const VideoEditorError& e);

// A cut job for an existing input, with the ffmpeg it will run. The input is
// checked first, so a missing file never starts a search for ffmpeg.
std::variant<VideoEditor, VideoEditorError> new_video_editor(const std::string& input_path);

}  // namespace quorle::media
