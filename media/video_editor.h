#pragma once
// The record of a cut job: which file, which ranges to remove, which ffmpeg.

#include <filesystem>
#include <optional>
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

// Adds a range to remove; a start below 0 or a length not above 0 is refused.
std::optional<VideoEditorError> add_segment(VideoEditor& editor, double start, double length);

// The ranges left after removing `removed` (merged where they overlap or
// touch) from a video of `duration` seconds, as (start, length) pairs.
std::vector<std::pair<double, double>> kept_segments(std::vector<std::pair<double, double>> removed, double duration);

// The graph that trims the kept ranges and joins them into [outv] and [outa].
std::string kept_segments_graph(const std::vector<std::pair<double, double>>& kept);

// Writes the input without its removed ranges to `output`, re-encoded with
// H.264 and AAC; with nothing to remove the whole video is re-encoded.
std::optional<VideoEditorError> render_kept_segments(const VideoEditor& editor, const std::string& output);

}  // namespace quorle::media
