#pragma once
// The piper context and its phoneme-table reader, for the family's tests and qdev.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/piper/piper.h"

constexpr const char *kPiperTag = "piper_tts";

struct piper_hparams {
  uint32_t hidden_channels = 192, inter_channels = 192, filter_channels = 768, n_heads = 2, head_dim = 96;
  uint32_t n_layers_enc = 6, n_flow_blocks = 4, n_wn_layers = 4, wn_kernel_size = 5, n_upsample_stages = 3;
  uint32_t upsample_initial_channel = 256, num_symbols = 256, num_speakers = 1, sample_rate = 22050;
  uint32_t n_sdp_flows = 3, sdp_num_bins = 10, n_sdp_dds_layers = 3, n_sdp_main_dds_layers = 3;
  float noise_scale = 0.667f, length_scale = 1.0f, noise_w = 0.8f;
  std::string espeak_voice = "en-us", phoneme_id_map = "{}";
};

struct piper_enc_layer {
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *o_w = nullptr, *o_b = nullptr, *emb_rel_k = nullptr, *emb_rel_v = nullptr;
  ggml_tensor *norm1_gamma = nullptr, *norm1_beta = nullptr;
  ggml_tensor *ffn_1_w = nullptr, *ffn_1_b = nullptr, *ffn_2_w = nullptr, *ffn_2_b = nullptr;
  ggml_tensor *norm2_gamma = nullptr, *norm2_beta = nullptr;
};

// separable, 1x1, and two norms
struct piper_dds_layer {
  ggml_tensor *sep_w = nullptr, *sep_b = nullptr, *w_1x1 = nullptr, *b_1x1 = nullptr;
  ggml_tensor *norm1_gamma = nullptr, *norm1_beta = nullptr, *norm2_gamma = nullptr, *norm2_beta = nullptr;
};

struct piper_dp_flow {
  ggml_tensor *pre_w = nullptr, *pre_b = nullptr;
  std::vector<piper_dds_layer> convs;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
};

struct piper_wn_layer {
  ggml_tensor *in_w = nullptr, *in_b = nullptr, *res_skip_w = nullptr, *res_skip_b = nullptr;
};

struct piper_coupling_block {
  ggml_tensor *pre_w = nullptr, *pre_b = nullptr, *post_w = nullptr, *post_b = nullptr;
  std::vector<piper_wn_layer> wn;
};

struct piper_resblock {
  ggml_tensor *c0_w = nullptr, *c0_b = nullptr, *c1_w = nullptr, *c1_b = nullptr;
};

struct piper_phoneme {
  std::string phoneme;
  std::vector<int32_t> ids;
  bool operator==(const piper_phoneme &) const = default;
};

struct piper_context {
  piper_hparams hp;
  std::vector<int32_t> upsample_rates, upsample_kernels, resblock_kernels;

  ggml_tensor *emb = nullptr, *proj_w = nullptr, *proj_b = nullptr;
  std::vector<piper_enc_layer> enc_layers;

  ggml_tensor *dp_pre_w = nullptr, *dp_pre_b = nullptr, *dp_proj_w = nullptr, *dp_proj_b = nullptr;
  std::vector<piper_dds_layer> dp_convs;
  ggml_tensor *dp_flow0_m = nullptr, *dp_flow0_logs = nullptr;
  std::vector<piper_dp_flow> dp_flows;

  std::vector<piper_coupling_block> flows;

  ggml_tensor *dec_pre_w = nullptr, *dec_pre_b = nullptr;
  std::vector<std::pair<ggml_tensor *, ggml_tensor *>> ups;  // weight, bias
  std::vector<piper_resblock> resblocks;
  ggml_tensor *dec_post_w = nullptr;

  std::vector<piper_phoneme> phoneme_table;
  core_runtime rt;  // main is cpu; the weights; no scheduler
  // every name looked up and what it found: the loader's name map is dropped after binding
  std::vector<std::pair<std::string, ggml_tensor *>> lookups;
  size_t n_tensors = 0;

  float noise_scale = 0.667f, length_scale = 1.0f, noise_w = 0.8f;
  int32_t speaker_id = 0;
  std::string voice;
  int32_t verbosity = 1, n_threads = 4;
};

// The largest counts of duration flows and coupling blocks: their numbers are fixed lists.
constexpr uint32_t kPiperMaxSdpFlows = 5, kPiperMaxFlowBlocks = 6;

// Reads the phoneme table (a JSON object of integer arrays) into `out`, replacing what it
// held; false for a malformed table. Keys are kept byte for byte.
bool piper_parse_phoneme_id_map(std::string_view text, std::vector<piper_phoneme> &out);
