/*
 * Keeps what a loaded model needs between calls in one context, with settings, vocabulary,
 * runtime, encoder tensors, decoder weights and cache side by side. Settings start at defaults and
 * tensor pointers at null until a loader fills them. No struct here declares a destructor of its
 * own, so deleting a context does not release what the raw tensor pointers refer to.
 */
#pragma once
// The voxtral context, shared by the family's model and graph files.

#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/decoding_state.h"
#include "engine/core/runtime.h"
#include "engine/core/whisper_encoder.h"
#include "engine/families/voxtral/tekken.h"
#include "engine/families/voxtral/voxtral.h"

constexpr const char* kVoxtralTag = "voxtral";

// The defaults fit together: 20 heads × 64 = 1280 for the encoder, 4 stacked frames × 1280 = 5120
// into the projection, and 3072 out of it, the decoder's width.
struct voxtral_hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 400;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t audio_n_layers = 32;
  uint32_t audio_d_model = 1280;
  uint32_t audio_n_heads = 20;
  uint32_t audio_head_dim = 64;
  uint32_t audio_ff_dim = 5120;
  uint32_t audio_max_pos = 1500;
  uint32_t proj_in_dim = 5120;
  uint32_t proj_out_dim = 3072;
  uint32_t proj_frame_stack = 4;
  uint32_t llm_n_layers = 30;
  uint32_t llm_d_model = 3072;
  uint32_t llm_n_heads = 32;
  uint32_t llm_n_kv_heads = 8;
  uint32_t llm_head_dim = 128;
  uint32_t llm_ff_dim = 8192;
  float rope_theta = 100000000.0f;
  float rms_norm_eps = 1e-5f;
  uint32_t vocab_size = 131072;
  uint32_t llm_max_pos = 131072;
  uint32_t audio_token_id = 24;
};

struct voxtral_encoder {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* positions = nullptr;  // width × 1500
  std::vector<core_whisper_layer> layers;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;
};

struct voxtral_context {
  voxtral_context_params params;
  voxtral_hparams hp;
  tekken_vocab vocab;
  core_runtime rt;
  voxtral_encoder enc;
  core_decoder_model lm;
  core_fused_qkv fused;
  core_kv_cache kv;
  core_lm_meeting meeting;  // where the one-token steps of calls on its states meet
};
