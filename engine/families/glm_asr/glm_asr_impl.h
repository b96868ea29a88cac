/*
 * Gathers the state of one loaded model: sizes, token texts, encoder tensors, decoder and the
 * runtime that computes their graphs. Graph code reads sizes and tensors from the context and
 * writes to its cache. Each transcription clears that cache and refills it, so two must not run on
 * one context at once.
 */
#pragma once
// The glm-asr context, shared by the family's model and graph files.

#include <string>
#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/core/whisper_encoder.h"
#include "engine/families/glm_asr/glm_asr.h"

constexpr const char* kGlmTag = "glm_asr";

struct glm_asr_hparams {
  uint32_t audio_hidden = 1280;
  uint32_t audio_layers = 32;
  uint32_t audio_heads = 20;
  uint32_t audio_kv_heads = 20;
  uint32_t audio_ffn = 5120;
  uint32_t n_mels = 128;
  uint32_t audio_max_pos = 1500;
  float partial_rotary_factor = 0.5f;
  uint32_t llm_hidden = 2048;
  uint32_t llm_layers = 28;
  uint32_t llm_heads = 16;
  uint32_t llm_kv_heads = 4;
  uint32_t llm_ffn = 6144;
  uint32_t vocab_size = 59264;
  uint32_t llm_max_pos = 8192;
  float rms_norm_eps = 1e-5f;
  uint32_t audio_token_id = 59260;
  uint32_t bos_token_id = 1;
  uint32_t n_eos = 3;
  // The first n_eos entries count, at most four.
  int32_t eos_ids[4] = {59246, 59253, 59255, -1};
  // Both head widths are width over heads: 1280 / 20 and 2048 / 16.
  uint32_t audio_head_dim = 64;
  uint32_t llm_head_dim = 128;
};

struct glm_asr_encoder {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<core_whisper_layer> layers;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  int n_rot = 0;  // rotated dimensions at the start of each head
};

struct glm_asr_context {
  glm_asr_context_params params;
  glm_asr_hparams hp;
  std::vector<std::string> tokens;
  core_runtime rt;
  glm_asr_encoder enc;
  core_decoder_model lm;
  core_kv_cache kv;

  // May be empty; decoding then runs to its token limit.
  std::vector<int32_t> end_ids() const;
};
