#pragma once
// The t5 context, for the family's tests and qdev.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/t5/t5.h"

constexpr const char *kT5Tag = "t5";

struct t5_hparams {
  uint32_t vocab_size = 256000, d_model = 1024, d_kv = 128, d_ff = 8192, n_heads = 16;
  uint32_t encoder_n_layers = 32, decoder_n_layers = 32;
  uint32_t relative_attention_num_buckets = 32, relative_attention_max_distance = 128;
  float layer_norm_epsilon = 1e-6f;
  bool tie_word_embeddings = false;
  std::string feed_forward_proj = "gated-gelu";
  uint32_t eos_token_id = 2, pad_token_id = 1, decoder_start_token_id = 0;
};

struct t5_enc_layer {
  ggml_tensor *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr, *attn_norm = nullptr;
  ggml_tensor *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr, *ffn_norm = nullptr;
};

struct t5_dec_layer {
  ggml_tensor *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr, *attn_norm = nullptr;
  ggml_tensor *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr, *cross_o = nullptr, *cross_norm = nullptr;
  ggml_tensor *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr, *ffn_norm = nullptr;
};

struct t5_context {
  m2m100_context_params params;
  t5_hparams hp;
  ggml_tensor *embed = nullptr, *head = nullptr;  // head null when the embeddings are tied
  ggml_tensor *enc_final_norm = nullptr, *dec_final_norm = nullptr;
  ggml_tensor *enc_rel_bias = nullptr, *dec_rel_bias = nullptr;
  std::vector<t5_enc_layer> enc;
  std::vector<t5_dec_layer> dec;
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> token_to_id;
  std::vector<float> scores;
  int32_t eos_id = -1, unk_id = -1;
  std::vector<std::pair<std::string, bool>> lookups;  // every name looked up, and whether it is required
  core_runtime rt;  // one CPU backend as main and CPU, the weights, the scheduler, the compute-meta buffer
};
