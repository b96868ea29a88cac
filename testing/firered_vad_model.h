#pragma once
// Synthetic FireRedVAD models as GGUF layouts ("firered_vad"). kind=energy (default) is a
// hand-set detector whose probability is near 1 where the mean log band energy is above
// `level` (8: above the dither of 16-bit silence) and near 0 below it, so the spans it finds
// are known (without biases the level is 0); kind=random has seeded
// weights at any size, for speed measurements.

#include "testing/gguf_writer.h"

namespace quorle::testing {

// Parameters: kind=energy|random R H P N1 N2 seed biases=1 cmvn=1 level=8.
Result<GgufModel> firered_vad_model(const GgufParams& params);

}  // namespace quorle::testing
