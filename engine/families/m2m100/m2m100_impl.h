#pragma once
// The m2m100 context, for the family's tests and qdev.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/m2m100/m2m100.h"

constexpr const char *kM2m100Tag = "m2m100";

struct m2m100_hparams {
  uint32_t vocab_size = 128112, d_model = 1024;
  uint32_t encoder_n_layers = 12, encoder_n_heads = 16, encoder_ffn_dim = 4096;
  uint32_t decoder_n_layers = 12, decoder_n_heads = 16, decoder_ffn_dim = 4096;
  uint32_t max_position_embeddings = 1024;
  bool scale_embedding = true;
  uint32_t bos_token_id = 0, eos_token_id = 2, pad_token_id = 1, decoder_start_token_id = 2;
};

// A weight and its bias.
struct m2m100_linear {
  ggml_tensor *w = nullptr, *b = nullptr;
};

struct m2m100_enc_layer {
  m2m100_linear attn_q, attn_k, attn_v, attn_o, attn_ln, ffn_up, ffn_down, ffn_ln;
};

struct m2m100_dec_layer {
  m2m100_linear attn_q, attn_k, attn_v, attn_o, attn_ln;
  m2m100_linear cross_q, cross_k, cross_v, cross_o, cross_ln;
  m2m100_linear ffn_up, ffn_down, ffn_ln;
};

struct m2m100_context {
  m2m100_context_params params;
  m2m100_hparams hp;
  ggml_tensor *shared_embed = nullptr, *enc_pos = nullptr, *dec_pos = nullptr;
  std::vector<m2m100_enc_layer> enc;
  m2m100_linear enc_out_ln;
  std::vector<m2m100_dec_layer> dec;
  m2m100_linear dec_out_ln;
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> token_to_id;
  std::vector<std::string> lang_codes;
  std::map<std::string, int32_t> lang_to_token;
  std::vector<std::pair<std::string, bool>> lookups;  // every name looked up, and whether it is required
  core_runtime rt;  // one CPU backend as main and CPU, the weights, the scheduler, the compute-meta buffer
};
