#pragma once
// Duration, frame size and frame rate of MP4/MOV/M4V files from their boxes,
// without ffmpeg. The box reader is our own: every box must lie inside its
// parent, so a damaged or hostile file cannot send it outside the data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/result.h"

namespace quorle::media {

struct Mp4Track {
  std::uint32_t track_id = 0;
  std::string handler;  // "vide", "soun", ...
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;  // in timescale units
  std::uint64_t sample_count = 0;
  std::uint32_t width = 0, height = 0;

  // Whole microseconds.
  std::uint64_t duration_us() const;
  // Samples per second; 0 when the track has no duration.
  double frame_rate() const;
};

// The tracks of an ISO base media file; `limit` is the file's size.
Result<std::vector<Mp4Track>> read_mp4_tracks(std::FILE* file, std::uint64_t limit);
// The tracks of the file at `path`, whatever its extension.
Result<std::vector<Mp4Track>> read_mp4_file_tracks(const std::filesystem::path& path);

struct VideoMetadata {
  std::string frame_rate;  // "25/1" or "23976/1000"
  double duration = 0;     // seconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr const char* kNoVideoTrack = "MP4 box reader: 未找到可用的视频轨道";

// For .mp4, .mov and .m4v files; other extensions are refused.
Result<VideoMetadata> read_video_metadata(const std::filesystem::path& path);

// "N/1" when the rate is within 0.01 of a whole number, else "N/1000".
std::string format_frame_rate(double rate);

}  // namespace quorle::media

template <>
struct quorle::records::Record<quorle::media::VideoMetadata> {
  static constexpr std::string_view name = "VideoMetadata";
  static constexpr auto fields = std::tuple{
      field("frame_rate", &media::VideoMetadata::frame_rate),
      field("duration", &media::VideoMetadata::duration),
      field("width", &media::VideoMetadata::width),
      field("height", &media::VideoMetadata::height),
  };
};
