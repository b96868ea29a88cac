/*
 * Holds one loaded orpheus model: the sizes and token ids read from its keys, the tokenizer
 * tables, the tensor pointers and the runtime behind them. The pointers start null and are set
 * while the model loads.
 */
#pragma once
// The orpheus context, for the family's tests and qdev.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/orpheus/orpheus.h"

constexpr const char *kOrpheusTag = "orpheus";

struct orpheus_hparams {
  uint32_t n_layers = 28, d_model = 3072, n_heads = 24, n_kv_heads = 8, head_dim = 128, ff_dim = 8192;
  uint32_t vocab_size = 156938, max_pos = 131072;
  float rope_theta = 500000.0f, rms_norm_eps = 1e-5f;
  uint32_t audio_start_token = 128259, audio_pre_end_token = 128009, audio_end_a_token = 128260;
  uint32_t audio_end_b_token = 128261, audio_end_token = 128257;
  // The defaults fit the next line: 7 slots of 4096 codes make 28672 custom tokens.
  uint32_t custom_token_offset = 128266, custom_token_count = 28672;
  uint32_t super_frame_slots = 7, codebook_count = 3, codebook_size = 4096;
  std::string tts_model_type = "fixed_speaker";
};

struct orpheus_layer {
  ggml_tensor *attn_norm = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_output = nullptr;
  ggml_tensor *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr;
};

struct orpheus_context {
  orpheus_context_params params;
  int n_threads = 4;
  orpheus_hparams hp;
  std::vector<std::string> spk_names;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_to_id;
  std::unordered_map<std::string, int32_t> merge_rank;
  ggml_tensor *token_embd = nullptr;
  std::vector<orpheus_layer> layers;
  // With a tied head output is the same pointer as token_embd, so the two must not be counted or
  // released as separate tensors.
  ggml_tensor *output_norm = nullptr, *output = nullptr;
  std::vector<std::pair<std::string, bool>> lookups;
  core_runtime rt;
  bool split = false;  // the layers from SONUS_N_GPU_LAYERS on are in host memory
  // -1 means no speaker is chosen; otherwise an index into spk_names.
  int32_t speaker_index = -1;
  uint64_t seed = 0;
};
