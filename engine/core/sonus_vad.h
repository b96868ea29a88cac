#pragma once
// The FireRedVAD model record: dimensions and the weights as host float arrays, in the
// order the network uses them. The voice-activity code loads and runs it; the session
// interface releases it. An array stays empty when its tensor is absent from the file.

#include <cstdint>
#include <vector>

#include "engine/sonus.h"

struct firered_vad_block {
  std::vector<float> fc1_weight, fc1_bias;  // widening layer P -> H
  std::vector<float> fc2_weight;            // projection H -> P, no bias
  std::vector<float> lookback, lookahead;   // memory taps, P rows
};

struct sonus_firered_vad {
  int32_t R = 8, H = 256, P = 128, N1 = 20, N2 = 20, S1 = 1, S2 = 1, idim = 80, odim = 1;
  std::vector<float> fc1_weight, fc1_bias;  // input layer idim -> H
  std::vector<float> fc2_weight, fc2_bias;  // projection H -> P
  std::vector<float> lookback, lookahead;   // first memory layer
  std::vector<firered_vad_block> blocks;    // R - 1 of them
  std::vector<float> dnn_weight, dnn_bias;  // output projection P -> H
  std::vector<float> out_weight, out_bias;  // output unit H -> 1
  std::vector<float> cmvn_mean, cmvn_std;
};

using firered_vad_context = sonus_firered_vad;
