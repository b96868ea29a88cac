#pragma once
// The canary-ctc context, for the family's own file and its tests.

#include <string>
#include <vector>

#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"
#include "engine/families/canary_ctc/canary_ctc.h"

struct canary_ctc_hparams : fastconformer_hparams {
  uint32_t vocab_size = 16384;
  uint32_t blank_id = 16384;
  uint32_t frame_dur_cs = 8;
  uint32_t xscaling = 0;
};

struct canary_ctc_context {
  canary_ctc_params params{};
  canary_ctc_hparams hp;
  fastconformer_weights enc;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  std::vector<std::string> vocab;
  core_runtime rt;
};

// Frame-major features (n_mels a frame; the last frame kept); empty when a front-end tensor
// is missing or no frame fits.
// canary_ctc_compute_logits on another runtime over the context's weights (a decoding state's).
int32_t canary_ctc_logits_on(const canary_ctc_context* c, core_runtime& rt, const float* pcm, int n_samples,
                             float** logits, int* n_frames, int* n_classes);

std::vector<float> canary_ctc_features(const canary_ctc_context* ctx, const float* pcm, int n, int* n_frames);
