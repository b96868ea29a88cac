#pragma once
// qwen3-asr: an audio encoder (three stride-2 convolutions, a transformer, a projector)
// whose embeddings fill the audio placeholders of a chat prompt for a Qwen3 decoder-only
// language model. The family hands its building blocks to the engine's prompt pipeline;
// every array it returns is malloc'd and freed by the caller with free.

#include <cstdint>

struct qwen3_asr_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 silent; 1 load, fused-QKV and KV-cache lines
  bool use_gpu = true;
};

struct qwen3_asr_context;

qwen3_asr_context_params qwen3_asr_default_params();
// A loaded model, or null after "qwen3_asr: ..." lines on stderr.
qwen3_asr_context* qwen3_asr_init_from_file(const char* path, const qwen3_asr_context_params* params);
void qwen3_asr_free(qwen3_asr_context* ctx);

// n_mels rows of frames (one frame per hop, the last dropped).
float* qwen3_asr_compute_mel(qwen3_asr_context* ctx, const float* pcm, int n_samples, int* out_n_mels,
                             int* out_n_frames);
// 13 embeddings per 100 frames, each as wide as the language model's embeddings.
float* qwen3_asr_run_encoder(qwen3_asr_context* ctx, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                             int* out_dim);

bool qwen3_asr_kv_init(qwen3_asr_context* ctx, int max_ctx);
void qwen3_asr_kv_reset(qwen3_asr_context* ctx);
float* qwen3_asr_embed_tokens(qwen3_asr_context* ctx, const int32_t* ids, int n);
// Logits of the last of n_tokens positions run at n_past.
float* qwen3_asr_run_llm_kv(qwen3_asr_context* ctx, const float* embeds, int n_tokens, int n_past, int* out_n_rows,
                            int* out_n_vocab);

int32_t* qwen3_asr_tokenize_prompt(qwen3_asr_context* ctx, const char* text, int* out_count);
// The byte-level text of a token, owned by the context; "" for ids outside the vocabulary.
const char* qwen3_asr_token_text(qwen3_asr_context* ctx, int id);

// The front end's FFT callback.
void qwen3_asr_fft(const float* frame, int n, float* spectrum);
