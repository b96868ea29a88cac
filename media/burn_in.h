#pragma once
// Subtitles drawn into the picture: SRT text becomes a temporary ASS file that
// ffmpeg's ass filter renders while the video is re-encoded with H.264 and the
// audio is copied. Progress is read from ffmpeg's -progress lines.

#include <functional>
#include <optional>
#include <string>

#include "records/record.h"
#include "records/result.h"
#include "records/subtitle_style.h"

namespace quorle::media {

// The payload of the `subtitle-synthesis-progress` event.
struct SynthesisProgress {
  double percentage = 0;    // 0..100
  double current_time = 0;  // seconds of output written
  double total_time = 0;    // duration of the source, 0 when unknown
  std::string stage;        // analyzing, processing, encoding, complete, error

  bool operator==(const SynthesisProgress&) const = default;
};

using ProgressSink = std::function<void(const SynthesisProgress&)>;

// One track; no style means the default single style. The temporary ASS file
// is removed however the run ends. The video is burned under a temporary name
// in the output's folder and replaces the output only when ffprobe reads it
// as a video as long as the source; on any failure the output stays as it was.
Result<void> burn_subtitle_single(const std::string& video, const std::string& srt, const std::string& output,
                                  const std::optional<SubtitleStyle>& style, const ProgressSink& progress);

// Two tracks: the first text line of every main block and the last line of
// every vice block, each with its own style (default: main at the top, vice
// at the bottom).
Result<void> burn_subtitle_dual(const std::string& video, const std::string& main_srt, const std::string& vice_srt,
                                const std::string& output, const std::optional<SubtitleStyle>& main_style,
                                const std::optional<SubtitleStyle>& vice_style, const ProgressSink& progress);

// The ffmpeg arguments of a burn with the filter value `filter`, all but the
// output's name, which follows them.
std::vector<std::string> burn_input_arguments(const std::string& video, const std::string& filter);

}  // namespace quorle::media

namespace quorle::records {

template <>
struct Record<media::SynthesisProgress> {
  using T = media::SynthesisProgress;
  static constexpr std::string_view name = "SynthesisProgress";
  static constexpr auto fields = std::tuple{
      field("percentage", &T::percentage),
      field("current_time", &T::current_time),
      field("total_time", &T::total_time),
      field("stage", &T::stage),
  };
};

}  // namespace quorle::records
