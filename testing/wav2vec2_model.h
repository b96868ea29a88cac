#pragma once
// Synthetic wav2vec2 models (the "wav2vec2" layout of the GGUF writer).
//
// Seeded random at any shape. Parameters (defaults in brackets): shape=small|default|large
// [small] picks the base sizes; conv=C,C,... conv channels per feature-encoder layer, with
// kernel=K,... and stride=S,... [small: 7 layers of 32 channels, kernels 10,3,3,3,3,2,2,
// strides 5,2,2,2,2,2,2]; hidden [32] heads [2] ffn [64] layers [2] vocab [8];
// feat_norm=group|layer|none [group: a norm on layer 0 only; layer: a norm on every layer];
// stable=1|0 (pre- or post-norm layers) [1]; ln_first=0|1 (encoder norm before the first
// layer) [0]; pos_parts=0 (one positional convolution) or N (a stack of N) [0];
// pos_kernel [4] pos_groups [2]; conv_type=f32|f16 [f32]; type=f32|f16|q8_0 (matrices)
// [f32]; lm_bias=1|0 [1]; keys=1|0 (0 writes no "wav2vec2." keys: only right for
// shape=default) [1]; seed [1]. shape=default is the family's default architecture
// (384 wide, 10 layers, 39 tokens); shape=large the 24-layer, 1024-wide model with
// 512-channel convolutions.
//
// model=tone is hand-set instead: one 400-tap, stride-320 convolution whose channels are
// Hann-windowed cos and sin filters (both signs) at 440, 660, 880 and 1100 Hz plus one
// constant channel, no transformer layers, and tokens ["<pad>","甲","乙","丙","丁"] with
// blank 0. Each frame's best token names the loudest of the four tones; silence gives the
// blank.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> wav2vec2_model(const GgufParams& params);

// The tone model's frequencies, in token order from id 1.
inline constexpr float kWav2vec2ToneHz[4] = {440.0f, 660.0f, 880.0f, 1100.0f};

}  // namespace quorle::testing
