#pragma once
// The qwen3-asr context, shared by the family's model, encoder and language-model files.

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/audio_tower.h"
#include "engine/core/bpe.h"
#include "engine/core/decoder.h"
#include "engine/core/decoding_state.h"
#include "engine/core/runtime.h"
#include "engine/families/qwen3_asr/qwen3_asr.h"

constexpr const char* kQwen3Tag = "qwen3_asr";

struct qwen3_asr_hparams {
  uint32_t sample_rate = 16000;
  uint32_t llm_n_layers = 28;
  uint32_t llm_d_model = 1024;
  uint32_t llm_n_heads = 16;
  uint32_t llm_n_kv_heads = 8;
  uint32_t llm_head_dim = 128;
  uint32_t llm_ff_dim = 3072;
  float rope_theta = 1000000.0f;
  float rms_norm_eps = 1e-6f;
  uint32_t vocab_size = 151936;
  uint32_t llm_max_pos = 65536;
  uint32_t audio_start_token_id = 151669;
  uint32_t audio_end_token_id = 151670;
  uint32_t audio_pad_token_id = 151676;
  uint32_t eos_token_id = 151645;
  uint32_t pad_token_id = 151643;
};

struct qwen3_asr_context {
  qwen3_asr_context_params params;
  std::string path;
  qwen3_asr_hparams hp;
  audio_encoder_hparams audio;  // the encoder's share of the keys
  core_bpe_vocab vocab;
  core_runtime rt;
  audio_encoder_weights encoder;
  std::vector<float> positions;  // rows 0..12 of the encoder's position table
  core_decoder_model lm;
  core_fused_qkv fused;
  core_kv_cache kv;
  core_lm_meeting meeting;  // where the one-token steps of calls on its states meet
  audio_tower_context* tower = nullptr;  // loaded at first use
  bool tower_tried = false;
  std::mutex tower_mu;  // states load the tower from their own threads
};

// The tower, loaded on first use under the context's lock; null when it does not load.
audio_tower_context* qwen3_asr_tower(qwen3_asr_context* c);

// The encoder on `rt` (the family's own weights) or, with the tower, on `tower_rt` (forked
// from the tower's runtime at first use; null: the tower's own runtime).
float* qwen3_asr_encode_on(qwen3_asr_context* c, core_runtime& rt, core_runtime* tower_rt, const float* mel, int n_mels,
                           int n_frames, int* out_n_tokens, int* out_dim);
