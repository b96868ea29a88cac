#pragma once
// The granite-speech context, shared by the family's model, encoder, projector and
// language-model files.

#include <string>
#include <vector>

#include "engine/core/bpe.h"
#include "engine/core/conformer.h"
#include "engine/core/decoder.h"
#include "engine/core/decoding_state.h"
#include "engine/core/granite_encoder.h"
#include "engine/core/runtime.h"
#include "engine/families/granite_speech/granite_speech.h"

constexpr const char* kGraniteTag = "granite_speech";

struct granite_speech_hparams {
  uint32_t enc_n_layers = 16;
  uint32_t enc_d_model = 1024;
  uint32_t enc_n_heads = 8;
  uint32_t enc_head_dim = 128;
  uint32_t enc_input_dim = 160;
  uint32_t enc_conv_kernel = 15;
  uint32_t enc_ff_dim = 4096;
  uint32_t enc_context_size = 200;
  uint32_t enc_max_pos_emb = 512;
  uint32_t proj_n_layers = 2;
  uint32_t proj_d_model = 1024;
  uint32_t proj_n_heads = 16;
  uint32_t proj_ff_dim = 4096;
  uint32_t proj_encoder_hidden_size = 1024;
  std::string proj_cat_layers;
  uint32_t llm_n_layers = 40;
  uint32_t llm_d_model = 2048;
  uint32_t llm_n_heads = 16;
  uint32_t llm_n_kv_heads = 4;
  uint32_t llm_head_dim = 128;
  uint32_t llm_ff_dim = 4096;
  float llm_rope_theta = 10000.0f;
  float llm_rms_norm_eps = 1e-5f;
  uint32_t llm_vocab_size = 100353;
  float llm_embedding_multiplier = 12.0f;
  float llm_attention_multiplier = 0.0078125f;
  float llm_residual_multiplier = 0.22f;
  float llm_logits_scaling = 8.0f;
  uint32_t downsample_rate = 5;
  uint32_t window_size = 15;
  uint32_t audio_token_index = 100352;
  uint32_t llm_eos_token_id = 100257;
  uint32_t llm_bos_token_id = 100257;
};

struct granite_linear {
  ggml_tensor *w = nullptr, *b = nullptr;
};
struct granite_norm {
  ggml_tensor *w = nullptr, *b = nullptr;
};

struct granite_proj_layer {
  granite_linear sa_query, sa_key, sa_value, sa_out;
  granite_norm sa_norm;
  granite_linear ca_query, ca_key, ca_value, ca_out;
  granite_norm ca_norm;
  granite_linear ffn_up, ffn_down;
  granite_norm ffn_norm;
};

struct granite_projector {
  ggml_tensor* query = nullptr;  // [proj.d_model, window_size / downsample_rate]
  granite_norm ln;
  granite_linear linear;
  std::vector<granite_proj_layer> layers;
};

struct granite_speech_context {
  granite_speech_context_params params;
  granite_speech_hparams hp;
  std::vector<std::string> tokens;
  core_bpe_token_map token_to_id;  // a text given twice keeps its first id
  core_bpe_merge_map merges;
  // the tokenizer's specials, built with the vocabulary and freed with the context
  core_bpe_specials specials{core_bpe_token_map{}};
  std::vector<int> cat_layers;
  core_runtime rt;
  core_granite_encoder enc;
  granite_projector proj;
  core_decoder_model lm;
  core_kv_cache kv;
  core_lm_meeting meeting;  // where the one-token steps of calls on its states meet
};

// The encoder and the projector on another runtime over the context's weights (a decoding
// state's).
float* granite_speech_encode_on(granite_speech_context* c, core_runtime& rt, const float* features, int width, int T,
                                int* out_rows, int* out_width);
float* granite_speech_project_on(granite_speech_context* c, core_runtime& rt, const float* enc, int T, int width,
                                 int* out_rows, int* out_width);

// Encoder output width: d, or d × (entries + 1) when layers are concatenated.
int granite_encoder_width(const granite_speech_context* c);
// Both load-time preparations of the encoder; with verbosity >= 1 their lines.
void granite_speech_prepare_encoder(granite_speech_context* c);

// A GRANITE_BENCH timer around one stage.
struct granite_bench_timer : core_stage_timer {
  explicit granite_bench_timer(const char* name);
};
