#pragma once
// glm-asr: a whisper-style encoder with rotary positions on part of each head over 30 s of
// log-mel features, a projector that stacks four encoder frames into one embedding, and a
// decoder-only language model that writes the transcript after a prompt of fixed special
// tokens. Arrays returned are malloc'd and freed by the caller with free; token results
// with sonus_token_result_free.

#include <cstdint>

#include "engine/sonus.h"

struct glm_asr_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 1 or more: the load and KV-cache lines
  bool use_gpu = true;
  float temperature = 0.0f;
  int32_t beam_size = 1;
  bool translate = false;
  const char* target_language = nullptr;
};

struct glm_asr_context;

glm_asr_context_params glm_asr_context_default_params();
// A loaded model, or null after "glm_asr: ..." lines on stderr.
glm_asr_context* glm_asr_init_from_file(const char* path, const glm_asr_context_params* params);
void glm_asr_free(glm_asr_context* ctx);
// Values of 0 or below set 1.
void glm_asr_set_beam_size(glm_asr_context* ctx, int beam);
// The token's byte-level text ("Ġ" for a space), owned by the context; "" for none.
const char* glm_asr_token_text(glm_asr_context* ctx, int id);
bool glm_asr_kv_init(glm_asr_context* ctx, int max_ctx);

// n_mels rows of n_samples / 160 + 1 frames.
float* glm_asr_compute_mel(glm_asr_context* ctx, const float* pcm, int n_samples, int* out_n_mels, int* out_n_frames);
// (n_frames + 1) / 8 embeddings of the language model's width.
float* glm_asr_run_encoder(glm_asr_context* ctx, const float* mel, int n_mels, int n_frames, int* out_n_out,
                           int* out_dim);
// The front end's FFT callback.
void glm_asr_fft(const float* frame, int n, float* out);

float* glm_asr_embed_tokens(glm_asr_context* ctx, const int32_t* ids, int n);
// Logits of the last of n_tokens positions run at n_past; null when they do not fit the cache.
float* glm_asr_run_llm_kv(glm_asr_context* ctx, const float* embeds, int n_tokens, int n_past, int* out_n_rows,
                          int* out_n_vocab);
int32_t* glm_asr_tokenize_special(glm_asr_context* ctx, const char* text, int* out_count);

// The transcript of up to 30 s with its tokens and their probabilities, or null.
sonus_token_result* glm_asr_transcribe(glm_asr_context* ctx, const float* pcm, int n_samples);
