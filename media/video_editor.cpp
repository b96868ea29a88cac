#include "media/video_editor.h"

#include "media/ffmpeg_locate.h"
#include "media/text_util.h"

namespace quorle::media {

std::string video_editor_error_display(const VideoEditorError& e) {
  using K = VideoEditorError::Kind;
  switch (e.kind) {
    case K::FfmpegCommandFailed:
      return "FFmpeg command failed: " + e.text;
    case K::IoError:
      return "IO error: " + e.text;
    case K::InvalidSegment:
      return "Invalid segment: start=" + shortest(e.start) + ", length=" + shortest(e.length);
    case K::InvalidInputFile:
      return "Invalid input file: " + e.text;
    case K::FfmpegNotFound:
      return "FFmpeg binary not found";
  }
  return e.text;
}

std::variant<VideoEditor, VideoEditorError> new_video_editor(const std::string& input_path) {
  std::error_code ec;
  if (!std::filesystem::exists(input_path, ec)) {
    return VideoEditorError{VideoEditorError::Kind::InvalidInputFile, "File does not exist: " + input_path};
  }
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return VideoEditorError{VideoEditorError::Kind::FfmpegNotFound, ""};
  return VideoEditor{input_path, {}, *ffmpeg};
}

}  // namespace quorle::media
