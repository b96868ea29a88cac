#pragma once
// Plain double-precision passes of a gemma4-e2b model, read from its GGUF file: the log-mel
// front end, the audio encoder and the decoder over a whole sequence, one loop per formula.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

// frames × 128 log-mel values of 16 kHz samples (a direct DFT of each 512-point frame).
Mat gemma4_mel(const std::vector<float>& samples);

struct Gemma4Audio {
  int width = 16, heads = 2, chunk = 4, context = 5, channels = 4;
  double residual = 0.5, cap = 50.0, eps = 1e-6;
  bool rel_pos = true;
};
// T rows of the encoder's output for mel rows (frame-major, 128 wide).
Mat gemma4_encoder(const std::map<std::string, Vec>& w, const Mat& mel, int blocks, const Gemma4Audio& s);

struct Gemma4Decoder {
  int d = 16, layers = 3, heads = 2, kv_heads = 1, head_dim = 8, global_head_dim = 16;
  std::vector<int> full;   // per layer
  std::vector<int> donor;  // per layer, -1: own keys and values
  double theta = 10000.0, theta_full = 1000000.0, rotary = 0.25, softcap = 30.0, eps = 1e-6;
};
// The last row's logits of input rows at positions 0..., the per-layer embeddings taken
// from `ple_ids` (one per row) when the model has them.
Vec gemma4_decoder_logits(const std::map<std::string, Vec>& w, const Mat& rows, const std::vector<int32_t>& ple_ids,
                          const Gemma4Decoder& s);

}  // namespace quorle::testing::ref
