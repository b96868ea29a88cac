#pragma once
// The pieces of an export by cut points that carry its editing logic: which
// cut points count, the target size, the filter graph that removes the cuts
// and scales, the encoder arguments, and the size estimate shown beforehand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/media_settings.h"
#include "records/result.h"

namespace quorle::media {

// The cut points whose `enabled` is true, in the order given.
std::vector<const CutPointData*> enabled_cut_points(const std::vector<CutPointData>& points);

// "1920x1080" → (1920, 1080): two unsigned 32-bit decimals around one lower-case
// "x", each with an optional leading "+".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text);

// The -filter_complex graph that keeps everything outside the cuts, joins it
// and scales to width × height, labelled [outv] (and [outa] with audio). Kept
// ranges of 0.1 s or less are dropped; none left is an error.
Result<std::string> build_export_filter_complex(const std::vector<const CutPointData*>& cuts, std::uint32_t width,
                                                std::uint32_t height, bool with_audio = true);

// How long an export of a source of `source_seconds` plays: the time the
// graph above keeps of it.
double export_kept_seconds(const std::vector<const CutPointData*>& cuts, double source_seconds);

// The encoder settings of a quality name.
struct ExportQuality {
  std::string crf;
  std::string audio_bitrate;
};
ExportQuality export_quality(std::string_view quality);

// The ffmpeg arguments of an export of `input` (cut points already filtered to
// the enabled ones), up to the output's name. `log` receives the lines the export prints about its choices.
Result<std::vector<std::string>> export_arguments(const std::string& input,
                                                  const std::vector<const CutPointData*>& cuts,
                                                  const VideoExportSettings& settings, std::uint32_t width,
                                                  std::uint32_t height, std::vector<std::string>* log = nullptr);

// The expected size in bytes of an export, from the sizes of the media files,
// the time the enabled cuts remove, and the quality and codec. Prints its
// working on standard output.
std::uint64_t estimate_export_size(const std::vector<MediaFileData>& media_files,
                                   const std::vector<CutPointData>& cut_points, const VideoExportSettings& settings);

}  // namespace quorle::media
