#pragma once
// Synthetic FireRedVAD models as GGUF layouts ("firered_vad"). kind=energy (default) is a
// hand-set detector whose probability is near 1 where the mean log band energy is above 0
// and near 0 in digital silence, so the spans it finds are known; kind=random has seeded
// weights at any size, for speed measurements.

#include "testing/gguf_writer.h"

namespace quorle::testing {

// Parameters: kind=energy|random R H P N1 N2 seed biases=1 cmvn=1.
Result<GgufModel> firered_vad_model(const GgufParams& params);

}  // namespace quorle::testing
