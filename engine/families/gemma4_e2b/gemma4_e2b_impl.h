#pragma once
// The gemma4-e2b context, shared by the family's model, encoder, decoder and prompt files.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/attention.h"
#include "engine/core/bpe.h"
#include "engine/core/runtime.h"
#include "engine/core/sonus_log.h"
#include "engine/families/gemma4_e2b/gemma4_e2b.h"

constexpr const char *kGemmaTag = "gemma4_e2b";
constexpr int kGemmaBands = 128, kGemmaFft = 512, kGemmaWindow = 320, kGemmaHop = 160, kGemmaMaxFrames = 3000;
constexpr int kGemmaPleWidth = 256;  // per-layer embedding width
constexpr int kGemmaDwKernel = 5;    // frames of the causal depthwise convolution

struct gemma4_e2b_hparams {
  uint32_t audio_hidden = 1024, audio_layers = 12, audio_heads = 8, audio_head_dim = 128;
  uint32_t chunk = 12, context_left = 13;
  float residual_weight = 0.5f, logit_cap = 50.0f;
  uint32_t hidden = 1536, layers = 35, heads = 8, kv_heads = 1, head_dim = 256, global_head_dim = 256;
  uint32_t vocab = 262144, max_pos = 131072, kv_shared = 0;
  float rope_theta = 10000.0f, rope_theta_full = 1000000.0f, partial_rotary = 0.25f, final_softcap = 30.0f;
  float eps = 1e-6f;
};

// {input_min, input_max, output_min, output_max}; infinite bounds clamp nothing.
struct gemma4_e2b_clip {
  float in_min = -std::numeric_limits<float>::infinity(), in_max = std::numeric_limits<float>::infinity();
  float out_min = -std::numeric_limits<float>::infinity(), out_max = std::numeric_limits<float>::infinity();
};

struct gemma4_e2b_audio_ffn {
  ggml_tensor *pre = nullptr, *up = nullptr, *down = nullptr, *post = nullptr;
  gemma4_e2b_clip up_clip, down_clip;
};

struct gemma4_e2b_audio_layer {
  gemma4_e2b_audio_ffn ffn1;
  ggml_tensor *attn_pre = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *per_dim_scale = nullptr, *rel_k = nullptr, *attn_post = nullptr;
  gemma4_e2b_clip q_clip, k_clip, v_clip, o_clip;
  ggml_tensor *conv_pre = nullptr, *gate = nullptr, *dw = nullptr, *conv_ln = nullptr, *conv_out = nullptr;
  gemma4_e2b_clip gate_clip, out_clip;
  gemma4_e2b_audio_ffn ffn2;
  ggml_tensor *out_ln = nullptr;
};

struct gemma4_e2b_llm_layer {
  ggml_tensor *attn_norm = nullptr;
  core_attn_weights attn;  // q and k norms in attn.q_norm / attn.k_norm
  ggml_tensor *post_attn = nullptr, *pre_ffn = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor *post_ffn = nullptr, *ple_gate = nullptr, *ple_proj = nullptr, *post_ple = nullptr;
  ggml_tensor *layer_scalar = nullptr;
};

struct gemma4_e2b_context {
  gemma4_e2b_params params;
  gemma4_e2b_hparams hp;
  std::vector<int32_t> layer_full_mask;  // per decoder layer: 1 full, 0 sliding
  std::vector<int32_t> kv_donor;         // per decoder layer: the layer whose K/V it reads, or -1
  core_runtime rt;

  ggml_tensor *conv0 = nullptr, *norm0 = nullptr, *conv1 = nullptr, *norm1 = nullptr, *input_proj = nullptr;
  ggml_tensor *output_proj = nullptr, *output_bias = nullptr, *embed_proj = nullptr;
  std::vector<gemma4_e2b_audio_layer> audio;
  ggml_tensor *embed = nullptr, *embed_ple = nullptr, *norm = nullptr, *ple_model_proj = nullptr,
              *ple_proj_norm = nullptr;
  std::vector<gemma4_e2b_llm_layer> llm;

  std::vector<std::string> tokens;
  core_bpe_token_map token_ids;
  core_bpe_merge_map merges;
  std::vector<float> window, filterbank;  // 320 values; 257 × 128 bin-major
  int32_t bos = 2, eos = 1, pad = 0, start_of_turn = -1, end_of_turn = -1, audio_soft = -1;

  core_kv_cache kv, kv_full;  // kv_full only when full layers have their own head size
  std::vector<int32_t> ple_ids;
  int max_new_tokens = 256;  // a session's limit may lower it

  core_attn_params attn_params(bool full) const;
  bool full(size_t layer) const { return layer_full_mask[layer] != 0; }
};

// Timing lines on: verbosity 2 or GEMMA4_E2B_BENCH set.
bool gemma4_e2b_timing(const gemma4_e2b_context *c);
double gemma4_e2b_ms_since(double start_ms);
double gemma4_e2b_now_ms();

// Front-end tables: a (bands)-band HTK filterbank over fft/2 + 1 bins, bin-major; the
// sinusoidal table of relative distances C ... 0 (C + 1 rows of W).
std::vector<float> gemma4_e2b_mel_filterbank(int bands, int fft, int rate);
std::vector<float> gemma4_e2b_rel_pos_table(int width, int chunk);

// The encoder frames the subsampler makes of L feature frames (0 when too few).
int gemma4_e2b_encoder_frames(const gemma4_e2b_context *c, int frames);

// One "gemma4_e2b: ..." error line.
#define gemma4_e2b_error(...) sonus_log_from(GGML_LOG_LEVEL_ERROR, kGemmaTag, __VA_ARGS__)
