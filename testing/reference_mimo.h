#pragma once
// Double-precision pieces of the mimo audio tokenizer and of mimo-asr's input embeddings,
// one loop per formula, for the family's tests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

// 16 kHz samples to `rate`: zeros stuffed between the samples (L − 1 after each), the
// Hann-windowed sinc low-pass of 12·max(L, M) + 1 taps with a gain of L, every M-th sample.
Vec mimo_resample(const std::vector<float>& x, int rate);

// Frames (rows) of 128 natural-log mel magnitudes of 960-point periodic-Hann frames every
// `hop` samples, the signal centred by 480 zeros; the HTK-scale triangles up to rate / 2.
Mat mimo_log_mel(const std::vector<float>& x, int rate, int hop);

// The tokenizer's stages, frames as rows: both convolutions, the transformer (with the
// third layer's output added back after the last), the down-sampled and normed frames.
struct MimoStages {
  Mat conv1, conv2, encoder, pooled;
};
MimoStages mimo_tokenizer_encoder(const std::map<std::string, Vec>& w, const Mat& mel, int layers, int heads);

// Each frame's nearest code (lowest index on ties) stage after stage, the residual passed
// on: frame-major codes.
std::vector<int32_t> mimo_rvq(const Mat& frames, const std::vector<Mat>& codebooks);

// mimo-asr's input rows of a prompt grid (channels + 1 rows of T steps, row-major): the
// code embeddings of the audio groups through the per-group transformer and the projection,
// the text embedding for every other group.
struct MimoInputShape {
  int channels = 8, group = 4, input_layers = 1, input_heads = 2, input_head_dim = 8;
  double eps = 1e-6, theta = 640000.0;
  int32_t empty_id = 0;
};
Mat mimo_input_embeds(const std::map<std::string, Vec>& w, const std::vector<int32_t>& grid, int T,
                      const MimoInputShape& s);

}  // namespace quorle::testing::ref
