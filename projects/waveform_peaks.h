#pragma once
// Waveform overviews: a media file's sound reduced to at most 200000 peak
// amplitudes in a small JSON file named after the source path, so a later
// request for the same path reuses it without decoding again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/audio_extraction.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::projects {

// The rate the peaks are taken from.
inline constexpr int kPeaksSampleRate = 8000;

// "<stem>_waveform_<path key>.peaks.json"; the stem is "audio" when the path
// has no usable last component.
std::string peaks_file_name(const std::string& input_path);

struct Peaks {
  std::vector<float> data;  // largest |sample| / 32767 of each block, in order
  double duration = 0;      // seconds
};

// The peaks of 16-bit little-endian mono samples at 8 kHz (an odd last byte
// is ignored): about 20 a second of `duration` (else of the samples' own
// length), at least 2000 and at most 200000, never more than the samples.
Peaks compute_peaks(std::string_view s16le, std::optional<double> duration);

// The peaks file's compact JSON text.
std::string peaks_file_text(const Peaks& peaks);

struct PeaksRequest {
  std::string input_path;
  std::string output_dir;
  std::optional<double> duration;
};

// Writes (or finds) the peaks file and answers {duration, json_path,
// peak_count}; peak_count is 0 when an earlier file is reused. Progress: 55,
// then 100.
Result<json::Json> generate_waveform_peaks(const PeaksRequest& request, const StageProgress& progress);

}  // namespace quorle::projects
