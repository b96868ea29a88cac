#pragma once
// The canary-ctc context, for the family's own file and its tests.

#include <string>
#include <vector>

#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"
#include "engine/families/canary_ctc/canary_ctc.h"

struct canary_ctc_hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 512;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t d_model = 1024;
  uint32_t n_layers = 24;
  uint32_t n_heads = 8;
  uint32_t head_dim = 128;
  uint32_t ff_dim = 4096;
  uint32_t subsampling_factor = 8;
  uint32_t subsampling_channels = 256;
  uint32_t conv_kernel = 9;
  uint32_t vocab_size = 16384;
  uint32_t blank_id = 16384;
  uint32_t frame_dur_cs = 8;
  uint32_t xscaling = 0;
};

struct canary_ctc_context {
  canary_ctc_params params{};
  canary_ctc_hparams hp;
  ggml_tensor *fb = nullptr, *window = nullptr;
  fastconformer_pre pre;
  std::vector<fastconformer_layer> layers;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  std::vector<std::string> vocab;
  core_runtime rt;
};

// Frame-major features (n_mels a frame; the last frame kept); empty when a front-end tensor
// is missing or no frame fits.
std::vector<float> canary_ctc_features(const canary_ctc_context* ctx, const float* pcm, int n, int* n_frames);
