#pragma once
// gemma4-e2b: a conformer-style audio encoder (chunked local attention with relative keys
// and a soft-capped score) whose embeddings fill the audio placeholders of a Gemma chat
// prompt, decoded by a Gemma decoder with per-layer token embeddings, sliding and full
// layers of two head sizes and trailing layers that reuse an earlier layer's keys and
// values. Arrays and texts returned are malloc'd and freed by the caller with free; token
// results with sonus_token_result_free.

#include <cstdint>

#include "engine/sonus.h"

struct gemma4_e2b_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 1: load and summary lines; 2: timings and missing tensors
  bool use_gpu = true;
  float temperature = 0.0f;  // 0: greedy
};

struct gemma4_e2b_context;

gemma4_e2b_params gemma4_e2b_default_params();
// A loaded model, or null after one "gemma4_e2b: ..." line on stderr.
gemma4_e2b_context* gemma4_e2b_init_from_file(const char* path, gemma4_e2b_params params);
void gemma4_e2b_free(gemma4_e2b_context* ctx);
// The vocabulary text of `id` as stored ("▁" kept), owned by the context; "" outside it.
const char* gemma4_e2b_vocab_token(const gemma4_e2b_context* ctx, int32_t id);
// The id of an exact token text, -1 when absent.
int32_t gemma4_e2b_token_id(const gemma4_e2b_context* ctx, const char* text);

// Log-mel features, frame-major (frame t, band m at t * 128 + m), of (n + 160 - 321) / 160 + 1
// frames; null when there are none.
float* gemma4_e2b_mel(const gemma4_e2b_context* ctx, const float* samples, int n, int* out_frames);
// T rows of D encoder outputs for the first min(frames, 3000) feature frames, or null.
float* gemma4_e2b_encode(gemma4_e2b_context* ctx, const float* mel, int frames, int* out_rows, int* out_width);

// Rows of sqrt(hidden)-scaled token embeddings; the ids also become the per-layer-embedding
// ids of the next step.
float* gemma4_e2b_embed_tokens(gemma4_e2b_context* ctx, const int32_t* ids, int n);
// The cache of n_ctx positions, made once (later calls keep it whatever their size).
bool gemma4_e2b_kv_init(gemma4_e2b_context* ctx, int n_ctx);
// The vocab_size logits of the last of n rows run at n_past, writing the cache; null on failure.
float* gemma4_e2b_llm_step(gemma4_e2b_context* ctx, const float* rows, int n, int n_past);

// The chat prompt around T audio placeholders and the instruction; *out_first is the
// index of the first placeholder.
int32_t* gemma4_e2b_prompt_tokens(const gemma4_e2b_context* ctx, const char* instruction, int n_audio, int* out_n,
                                  int* out_first);
// The English instruction of a transcription (translate 0) or translation from source to
// target language codes (null taken as "").
char* gemma4_e2b_instruction(int translate, const char* source, const char* target);

// The transcript of up to 30 s with its tokens and their probabilities, or null.
sonus_token_result* gemma4_e2b_transcribe(gemma4_e2b_context* ctx, const float* samples, int n);
// The text of a transcription or (translate non-zero) a translation, or null.
char* gemma4_e2b_transcribe_text(gemma4_e2b_context* ctx, const float* samples, int n, int translate,
                                 const char* source, const char* target);
