#pragma once
// The chatterbox context and the small pieces of its load, for the family's tests and qdev.

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/chatterbox/chatterbox.h"

constexpr const char *kChatterboxTag = "chatterbox";
constexpr const char *kKartoffelboxTag = "kartoffelbox";

struct chatterbox_hparams {
  std::string arch = "chatterbox";
  uint32_t n_layers = 30, hidden_size = 1024, n_heads = 16, n_kv_heads = 16, head_dim = 64, intermediate_size = 4096;
  float rms_norm_eps = 1e-5f, rope_theta = 500000.0f, rope_factor = 8.0f, rope_high_freq_factor = 4.0f;
  float rope_low_freq_factor = 1.0f;
  uint32_t rope_original_max_pos = 8192, text_vocab_size = 704, speech_vocab_size = 8194, text_pos_emb_size = 2050;
  uint32_t speech_pos_emb_size = 4100, start_text_token = 255, stop_text_token = 0, start_speech_token = 6561;
  uint32_t stop_speech_token = 6562, speech_cond_prompt_len = 150, speaker_embed_size = 256, perceiver_n_queries = 32;
  uint32_t wpe_max_positions = 8196;
  float emotion_adv = 0.5f;
  uint32_t gen_prompt_token_len = 0;
};

struct chatterbox_llama_layer {
  ggml_tensor *attn_norm = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_output = nullptr;
  ggml_tensor *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr;
};

struct chatterbox_gpt2_layer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr, *attn_qkv_w = nullptr, *attn_qkv_b = nullptr;
  ggml_tensor *attn_output_w = nullptr, *attn_output_b = nullptr, *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *ffn_fc_w = nullptr, *ffn_fc_b = nullptr, *ffn_proj_w = nullptr, *ffn_proj_b = nullptr;
};

// The 624 state words of a 32-bit Mersenne Twister.
using chatterbox_mt_state = std::array<uint32_t, 624>;

struct chatterbox_context {
  chatterbox_context_params params;
  int n_threads = 4;
  chatterbox_hparams hp;
  bool gpt2 = false;  // the GPT-2 form ("chatterbox_turbo", "kartoffelbox")

  ggml_tensor *text_emb = nullptr, *speech_emb = nullptr, *text_pos_emb = nullptr, *speech_pos_emb = nullptr;
  std::vector<chatterbox_llama_layer> layers;
  ggml_tensor *output_norm = nullptr;
  std::vector<chatterbox_gpt2_layer> gpt2_layers;
  ggml_tensor *output_norm_b = nullptr, *wpe = nullptr, *speech_head = nullptr, *speech_head_b = nullptr;
  ggml_tensor *text_head = nullptr;
  ggml_tensor *cond_spkr_enc_w = nullptr, *cond_spkr_enc_b = nullptr, *cond_emotion_adv = nullptr;
  ggml_tensor *perceiver_query = nullptr, *perceiver_norm_w = nullptr, *perceiver_norm_b = nullptr;
  ggml_tensor *perceiver_q_w = nullptr, *perceiver_q_b = nullptr, *perceiver_k_w = nullptr, *perceiver_k_b = nullptr;
  ggml_tensor *perceiver_v_w = nullptr, *perceiver_v_b = nullptr, *perceiver_proj_w = nullptr;
  ggml_tensor *perceiver_proj_b = nullptr;

  std::array<ggml_tensor *, 3> ve_weight_ih{}, ve_weight_hh{}, ve_bias_ih{}, ve_bias_hh{};
  ggml_tensor *ve_proj_w = nullptr, *ve_proj_b = nullptr;

  std::unordered_map<std::string, int32_t> token_to_id;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> merge_rank;
  bool has_merges = false, gpt2_bpe = false, hf_bpe = false;

  bool has_conds = false;
  ggml_tensor *conds_speaker_emb = nullptr, *conds_speech_prompt_tokens = nullptr, *conds_gen_prompt_token = nullptr;
  ggml_tensor *conds_gen_prompt_feat = nullptr, *conds_gen_embedding = nullptr;

  core_runtime rt;  // main: the T3 backend; cpu: the CPU backend; the weights and the scheduler
  std::vector<std::pair<std::string, bool>> lookups;

  chatterbox_mt_state rng{};
  uint32_t seed = 0;
  std::vector<float> rope_freq_factors;
};

// The Mersenne Twister's initialisation: word 0 is the seed, word i is
// 1812433253 * (w[i-1] ^ (w[i-1] >> 30)) + i in 32-bit arithmetic.
void chatterbox_seed_rng(chatterbox_mt_state &state, uint32_t seed);
// SONUS_CHATTERBOX_T3_SEED read as strtoul reads a decimal number; unset or empty: 0.
uint32_t chatterbox_env_seed();
// The Llama 3 frequency factors of the rotary embedding: head_dim / 2 entries, or none when
// the scaling does not apply (rope_factor not above 1, no original length, head_dim 0 or odd).
std::vector<float> chatterbox_rope_factors(const chatterbox_hparams &h);
