#pragma once
// One 16 kHz mono WAV file per speech chunk, so chunks can be recognised on
// their own.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "records/result.h"

namespace quorle::media {

struct ChunkFile {
  std::string path;
  double start = 0;  // the span's start exactly as passed in
};

// Cuts `input` at each (start, end) span in seconds. Files go to the private
// temp folder as "quorle_vad_segment_<stamp>_<index>.wav"; the caller deletes
// them. The first failure ends the call; files already written stay.
Result<std::vector<ChunkFile>> split_wav_segments(const std::filesystem::path& input,
                                                  const std::vector<std::pair<double, double>>& spans);

}  // namespace quorle::media
