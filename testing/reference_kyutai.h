#pragma once
// Plain double-precision kyutai-stt pieces for the engine's tests: the 16 → 24 kHz
// resampler, the mimi codec's encoder up to both quantisers' input projections, and the
// language model's logits over a run of frames. Weights as ref::read_weights gives them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

Vec kyutai_resample(const std::vector<float>& pcm16k);

struct KyutaiCodecShape {
  int layers = 1, heads = 2, head_dim = 8;
};
// Both projections of 24 kHz audio: frame rows of codebook_dim values each.
struct KyutaiProjections {
  Mat first, rest;
};
KyutaiProjections kyutai_codec(const std::map<std::string, Vec>& w, const std::vector<float>& pcm24k,
                               const KyutaiCodecShape& s);

struct KyutaiLmShape {
  int layers = 2, heads = 2, head_dim = 8, d = 16, n_q = 2;
  double max_period = 10000.0;
};
// The text logits of every frame: frame t reads text token text[t] and the audio tokens
// audio[t] (one per stream).
Mat kyutai_lm_logits(const std::map<std::string, Vec>& w, const KyutaiLmShape& s, const std::vector<int32_t>& text,
                     const std::vector<std::vector<int32_t>>& audio);

}  // namespace quorle::testing::ref
