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

// 16-bit little-endian samples as they arrive from a pipe, kept in blocks
// so a long stream is never copied into an ever larger buffer.
class SampleStore {
 public:
  void append(std::string_view bytes);
  std::uint64_t bytes() const { return bytes_; }  // all received, an odd last byte included
  std::uint64_t samples() const { return bytes_ / 2; }
  const std::vector<std::vector<std::int16_t>>& blocks() const { return blocks_; }

 private:
  std::vector<std::int16_t>& open_block();  // the last block, or a new one when it is full

  static constexpr std::size_t kBlockSamples = std::size_t(1) << 20;
  std::vector<std::vector<std::int16_t>> blocks_;
  std::uint64_t bytes_ = 0;
  unsigned char odd_ = 0;  // the first byte of a sample cut by a read
};

struct Peaks {
  std::vector<float> data;  // largest |sample| / 32767 of each block, in order
  double duration = 0;      // seconds
};

// The peaks of 16-bit little-endian mono samples at 8 kHz (an odd last byte
// is ignored): about 20 a second of `duration` (else of the samples' own
// length), at least 2000 and at most 200000, never more than the samples.
Peaks compute_peaks(const SampleStore& samples, std::optional<double> duration);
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
