/*
 * Holds everything a load produces: the sizes read from the file, pointers to its tensors, the
 * vocabulary and the settings for a run. The sizes come first, because three of them set the
 * lengths of the block lists whose pointers are then bound by name. A pointer stays null when the
 * file lacks that tensor, so code that uses one must check it.
 */
#pragma once
// The f5-tts context, for the family's tests and qdev.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/f5_tts/f5_tts.h"

constexpr const char *kF5TtsTag = "f5_tts";

// The initial values repeat the defaults in the key table, so a change to one belongs in the other
// too.
struct f5_tts_hparams {
  int32_t dim = 1024, depth = 22, heads = 16, dim_head = 64, ff_mult = 2, text_dim = 512, text_num_embeds = 2546;
  int32_t conv_layers = 4, mel_dim = 100, sample_rate = 24000, hop_length = 256, win_length = 1024, n_fft = 1024;
  // What the file asks for; the values in force after the caller's choices are the context's own
  // ode_steps, cfg_strength and sway_sampling_coef.
  int32_t file_ode_steps = 32;
  float file_cfg_strength = 2.0f, file_sway_sampling_coef = -1.0f;
  int32_t spare_i32_1 = 31, spare_i32_2 = 16;  // set by no key
  int32_t voc_dim = 512, voc_intermediate_dim = 1536, voc_num_layers = 8, voc_n_fft = 1024, voc_hop_length = 256;
};

// Pointers only: copying or dropping a block frees no tensor.
struct f5_tts_text_block {
  ggml_tensor *dw_w = nullptr, *dw_b = nullptr, *norm_w = nullptr, *norm_b = nullptr, *pw_up_w = nullptr;
  ggml_tensor *pw_up_b = nullptr, *pw_down_w = nullptr, *pw_down_b = nullptr, *grn_gamma = nullptr;
  ggml_tensor *grn_beta = nullptr;
};

struct f5_tts_dit_block {
  ggml_tensor *adaln_w = nullptr, *adaln_b = nullptr, *attn_q_w = nullptr, *attn_q_b = nullptr;
  ggml_tensor *attn_k_w = nullptr, *attn_k_b = nullptr, *attn_v_w = nullptr, *attn_v_b = nullptr;
  ggml_tensor *attn_o_w = nullptr, *attn_o_b = nullptr, *ffn_up_w = nullptr, *ffn_up_b = nullptr;
  ggml_tensor *ffn_down_w = nullptr, *ffn_down_b = nullptr;
};

struct f5_tts_voc_block {
  ggml_tensor *dw_w = nullptr, *dw_b = nullptr, *norm_w = nullptr, *norm_b = nullptr, *pw_up_w = nullptr;
  ggml_tensor *pw_up_b = nullptr, *pw_down_w = nullptr, *pw_down_b = nullptr, *layer_scale = nullptr;
};

// Release it with f5_tts_free, not a bare delete, so that the runtime is freed as well.
struct f5_tts_context {
  f5_tts_hparams hp;
  ggml_tensor *text_emb = nullptr;
  std::vector<f5_tts_text_block> text_blocks;
  ggml_tensor *time_mlp_0_w = nullptr, *time_mlp_0_b = nullptr, *time_mlp_1_w = nullptr, *time_mlp_1_b = nullptr;
  ggml_tensor *input_proj_w = nullptr, *input_proj_b = nullptr, *conv_pos_0_w = nullptr, *conv_pos_0_b = nullptr;
  ggml_tensor *conv_pos_1_w = nullptr, *conv_pos_1_b = nullptr;
  // Position i holds the tensors named f5.blk.i, and the other two lists are numbered alike.
  std::vector<f5_tts_dit_block> blocks;
  ggml_tensor *final_adaln_w = nullptr, *final_adaln_b = nullptr, *final_proj_w = nullptr, *final_proj_b = nullptr;
  ggml_tensor *rotary_inv_freq = nullptr;
  ggml_tensor *voc_embed_w = nullptr, *voc_embed_b = nullptr, *voc_norm_w = nullptr, *voc_norm_b = nullptr;
  std::vector<f5_tts_voc_block> voc_blocks;
  ggml_tensor *voc_final_norm_w = nullptr, *voc_final_norm_b = nullptr, *voc_head_w = nullptr, *voc_head_b = nullptr;
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> vocab_index;
  core_runtime rt;  // the CPU backend only (main is cpu) and the weights; no scheduler
  // every name looked up and what it found: the loader's name map is dropped after binding
  std::vector<std::pair<std::string, ggml_tensor *>> lookups;
  // Can differ from the size of lookups: it counts tensors that nothing binds and leaves out names
  // that were not found.
  size_t n_tensors = 0;  // tensors the file held
  // Placeholders until f5_tts_init_from_file overwrites them.
  int32_t seed = 42, ode_steps = 32;
  float cfg_strength = 2.0f, sway_sampling_coef = -1.0f, gen_f32 = 1.0f;
  int32_t verbosity = 1, n_threads = 4;
};
