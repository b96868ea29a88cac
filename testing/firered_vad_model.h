#pragma once
// Synthetic FireRedVAD models as GGUF layouts ("firered_vad"). kind=energy (default) is a
// hand-set detector whose probability is near 1 where the mean log band energy is above
// `level` (8: above the dither of 16-bit silence) and near 0 below it, so the spans it finds
// are known (without biases the level is 0); kind=random has seeded
// weights at any size, for speed measurements.

#include <vector>

#include "engine/core/sonus_vad.h"
#include "testing/gguf_writer.h"

namespace quorle::testing {

// Parameters: kind=energy|random R H P N1 N2 S1 S2 seed biases=1 cmvn=1 level=8.
Result<GgufModel> firered_vad_model(const GgufParams& params);

// The network as one pass over every frame with the plain row-by-row products (sums in
// double): what the detector's tiled, block-by-block pass must reproduce.
std::vector<float> firered_vad_plain_probabilities(const sonus_firered_vad& m, std::vector<float> feats, int frames);

}  // namespace quorle::testing
