#pragma once
// voxtral: a whisper-style encoder over 30 s of log-mel features, a projector that stacks
// four encoder frames into one language-model embedding, and a decoder-only language model
// with a tekken vocabulary. The engine's voxtral run drives these building blocks; every
// array returned is malloc'd and freed by the caller with free.

#include <cstdint>

struct voxtral_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 silent; 1 load, fused-QKV and KV-cache lines
  bool use_gpu = true;
};

struct voxtral_context;

voxtral_context_params voxtral_default_params();
// A loaded model, or null after "voxtral: ..." lines on stderr.
voxtral_context* voxtral_init_from_file(const char* path, const voxtral_context_params* params);
void voxtral_free(voxtral_context* ctx);

// 128 rows of at least 3000 frames (one per 160 samples, padded to 30 s).
float* voxtral_compute_mel(voxtral_context* ctx, const float* pcm, int n_samples, int* out_n_mels, int* out_n_frames);
// Exactly (128, 3000) features in, 375 embeddings of the language model's width out.
float* voxtral_run_encoder(voxtral_context* ctx, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                           int* out_dim);
float* voxtral_embed_tokens(voxtral_context* ctx, const int32_t* ids, int n);
bool voxtral_kv_init(voxtral_context* ctx, int max_ctx);
void voxtral_kv_reset(voxtral_context* ctx);
// Logits of the last of n positions run at n_past.
float* voxtral_run_llm_kv(voxtral_context* ctx, const float* embeds, int n, int n_past, int* out_n_rows,
                          int* out_n_vocab);

int32_t* voxtral_tokenize(voxtral_context* ctx, const char* text, int* out_n);
// The bytes of a token (not terminated), owned by the context, and their count; null for none.
const char* voxtral_token_text(voxtral_context* ctx, int id, int* out_len);
