/*
 * Holds one loaded model: its settings, its tokenizer and pointers to its tensors, next to the
 * runtime with the weights they point into. Loading fills the settings and tokenizer from the
 * metadata first, then starts the runtime, loads the weights and sets the pointers. The pointers
 * must not be used once the runtime is freed.
 */
#pragma once
// The indextts context, for the family's tests and qdev.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/indextts/indextts.h"

constexpr const char *kIndexTtsTag = "indextts";

struct indextts_hparams {
  uint32_t n_layers = 24, d_model = 1280, n_heads = 20, head_dim = 64, ff_dim = 5120;
  uint32_t text_vocab_size = 12001, mel_vocab_size = 8194, text_pos_size = 602, mel_pos_size = 803;
  uint32_t start_mel_token = 8192, stop_mel_token = 8193;
  uint32_t cond_d_model = 512, cond_n_layers = 6, cond_n_heads = 8, perceiver_n_layers = 2, perceiver_n_latents = 32;
};

// One GPT block: its twelve tensors in file order.
struct indextts_block {
  // After a successful load the weights are set, but a bias may be null.
  ggml_tensor *ln_1_w = nullptr, *ln_1_b = nullptr, *c_attn_w = nullptr, *c_attn_b = nullptr;
  ggml_tensor *c_proj_w = nullptr, *c_proj_b = nullptr, *ln_2_w = nullptr, *ln_2_b = nullptr;
  ggml_tensor *fc_w = nullptr, *fc_b = nullptr, *mlp_proj_w = nullptr, *mlp_proj_b = nullptr;
};

struct indextts_context {
  indextts_context_params params;
  int n_threads = 4;
  uint64_t seed = 0xdeadbeefcafebabeull;
  indextts_hparams hp;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_to_id;
  std::vector<float> scores;
  bool tokenizer_loaded = false;
  ggml_tensor *text_embedding = nullptr, *mel_embedding = nullptr, *text_pos = nullptr, *mel_pos = nullptr;
  std::vector<indextts_block> blocks;
  ggml_tensor *ln_f_w = nullptr, *ln_f_b = nullptr, *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor *mel_head_w = nullptr, *mel_head_b = nullptr;
  // Each name looked up while binding, found or not, in order; true marks a required one.
  std::vector<std::pair<std::string, bool>> lookups;
  core_runtime rt;
};
