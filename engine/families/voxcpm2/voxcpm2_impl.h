#pragma once
// The voxcpm2 context and the vocabulary blob reader, for the family's tests and qdev.

#include <ggml-alloc.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/voxcpm2/voxcpm2.h"

constexpr const char* kVoxcpm2Tag = "voxcpm2";

struct voxcpm2_hparams {
  uint32_t tslm_n_layers = 28, tslm_d_model = 2048, tslm_n_heads = 16, tslm_n_kv_heads = 2, tslm_head_dim = 128;
  uint32_t tslm_ff_dim = 6144, tslm_max_pos = 32768;
  float tslm_rope_theta = 500000.0f, tslm_rms_norm_eps = 1e-5f;
  uint32_t ralm_n_layers = 8, ralm_d_model = 2048, ralm_n_heads = 16, ralm_n_kv_heads = 2, ralm_head_dim = 128;
  uint32_t ralm_ff_dim = 6144;
  uint32_t locenc_n_layers = 12, locenc_d_model = 1024, locenc_n_heads = 16, locenc_n_kv_heads = 16;
  uint32_t locenc_head_dim = 128, locenc_ff_dim = 4096;
  uint32_t locdit_n_layers = 12, locdit_d_model = 1024, locdit_n_heads = 16, locdit_n_kv_heads = 16;
  uint32_t locdit_head_dim = 128, locdit_ff_dim = 4096;
  uint32_t n_vocab = 100000;
  uint32_t audio_start_token = 0, audio_end_token = 0, ref_audio_start_token = 0, ref_audio_end_token = 0;
  uint32_t patch_frames = 4;
  uint32_t vae_patch_dim = 256, vae_encoder_dim = 128, vae_latent_dim = 64, vae_sample_rate = 16000;
};

// A transformer layer's nine tensors, in the order of its stack's names.
using voxcpm2_layer = std::array<ggml_tensor*, 9>;

// Host memory of one stack's keys and values: per layer head count × head size × capacity
// floats each, zero-filled.
struct voxcpm2_kv_cache {
  struct release {
    void operator()(float* p) const { std::free(p); }
  };
  using buffer = std::unique_ptr<float, release>;
  uint32_t n_layers = 0, n_kv_heads = 0, head_dim = 0, capacity = 0, length = 0;
  std::vector<buffer> k, v;
};

struct voxcpm2_context {
  voxcpm2_hparams hp;
  ggml_tensor *tslm_token_embd = nullptr, *tslm_output_norm = nullptr;
  ggml_tensor *tslm_rope_short = nullptr, *tslm_rope_long = nullptr;
  std::vector<voxcpm2_layer> tslm, ralm, locenc, locdit;
  ggml_tensor* ralm_output_norm = nullptr;
  // the other named tensors of the file (fsq, LocEnc, LocDiT, projections, stop head, VAE
  // decoder), by name; null when absent
  std::vector<std::pair<std::string, ggml_tensor*>> modules;
  std::unordered_map<std::string, int32_t> token_to_id;
  std::unordered_map<std::string, int32_t> merge_rank;
  std::vector<std::string> vocab;
  int32_t audio_start_id = -1;
  voxcpm2_kv_cache tslm_cache, ralm_cache;
  voxcpm2_context_params params;                      // after the corrections of the defaults
  std::vector<std::pair<std::string, bool>> lookups;  // every name looked up, and whether it is required
  // main: the device of the weights; cpu: the family's shared CPU backend, never freed
  core_runtime rt;
  std::vector<uint8_t> compute_meta;
  ggml_gallocr_t galloc = nullptr;
};

// The token texts of a vocabulary blob: records of a 16-bit little-endian length and that
// many bytes, read from the start until fewer than 2 bytes remain, a record would run past
// the end, or `max_records` are read.
std::vector<std::string> voxcpm2_read_vocab_blob(const uint8_t* bytes, size_t size, size_t max_records);
// The blob's bytes from its float values: each truncated to an integer, its low 8 bits (a
// value that is not a finite number of the 64-bit range gives 0).
std::vector<uint8_t> voxcpm2_blob_bytes(const float* values, size_t n);
