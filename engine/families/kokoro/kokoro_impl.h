#pragma once
// The kokoro context, for the family's tests and qdev.

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/kokoro/kokoro.h"

constexpr const char* kKokoroTag = "kokoro";

struct kokoro_hparams {
  uint32_t hidden_dim = 512, style_dim = 128, max_dur = 50, n_token = 178, n_mels = 80, n_layer = 3;
  uint32_t text_encoder_kernel_size = 5, sample_rate = 24000, vocab_size = 178;
  uint32_t plbert_embedding_size = 128, plbert_hidden_size = 768, plbert_num_hidden_layers = 12;
  uint32_t plbert_num_attention_heads = 12, plbert_intermediate_size = 2048, plbert_max_position_embeddings = 512;
  uint32_t plbert_vocab_size = 178;
  uint32_t istft_init_channel = 512, istft_n_fft = 20, istft_hop_size = 5, istft_resblock_n_dilations = 3;
};

struct kokoro_context {
  kokoro_context_params params;
  std::string language = "en-us";
  kokoro_hparams hp;
  std::vector<int32_t> upsample_rates, upsample_kernel_sizes, resblock_kernel_sizes, resblock_dilation_sizes;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_to_id;
  core_runtime rt;  // main and CPU backends, the weights, the main scheduler, the compute-meta buffer
  ggml_backend_t gen_backend = nullptr;  // rt.main or rt.cpu, not owned
  ggml_backend_sched_t gen_sched = nullptr;
};

// Set, not empty, and neither "0" nor "false".
bool kokoro_env_truthy(const char* name);
