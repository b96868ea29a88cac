#pragma once
// Editing timelines rendered with one ffmpeg run each: the audio clips mixed
// into an MP3 at their timeline places, the video clips joined back to back
// into a 1280-wide H.264 video.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "records/timeline.h"

namespace quorle::media {

// The error of the timeline-to-media work.
struct TimelineError {
  enum class Kind { FfmpegNotFound, FfmpegCommandFailed, Io, Json, InvalidInput };
  Kind kind = Kind::FfmpegCommandFailed;
  std::string message;

  std::string display() const;
};

// One ffmpeg run's inputs and graph, and the timeline length in seconds.
struct MergePlan {
  std::vector<std::string> inputs;  // distinct source paths, in order of first use
  std::string graph;
  double length = 0;
};

MergePlan audio_merge_plan(const std::vector<MediaClip>& clips);
MergePlan video_merge_plan(const std::vector<MediaClip>& clips, std::uint32_t height);

// Both return the timeline length (the latest clip end), 0 for no clips
// without running anything.
std::variant<double, TimelineError> merge_audio_clips(const std::vector<MediaClip>& clips,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& ffmpeg);
std::variant<double, TimelineError> merge_video_clips(const std::vector<MediaClip>& clips,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& ffmpeg, std::uint32_t height);

}  // namespace quorle::media
