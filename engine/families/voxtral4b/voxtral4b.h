#pragma once
// voxtral4b: a streaming recogniser. A causal encoder (convolutions that look only back,
// rotary positions, a sliding attention window) turns every 80 ms of audio into one
// embedding of a language model that writes one token per embedding with a fixed delay,
// which enters the model as per-layer scales of the feed-forward input. A stream takes
// samples as they arrive and gives the text back as it is decoded. Every array returned is
// malloc'd and freed by the caller with free.

#include <cstdint>

struct voxtral4b_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 silent; 1 load, fused-QKV and cache lines
  bool use_gpu = true;
};

struct voxtral4b_context;
struct voxtral4b_stream;

voxtral4b_context_params voxtral4b_default_params();
// A loaded model, or null after "voxtral4b: ..." lines on stderr.
voxtral4b_context* voxtral4b_init_from_file(const char* path, const voxtral4b_context_params* params);
void voxtral4b_free(voxtral4b_context* ctx);
// The language model's cache of `capacity` positions, made once; 1 when it exists.
int voxtral4b_kv_init(voxtral4b_context* ctx, int capacity);

// The whole-audio front end: 128 rows of an even number of frames (one per 160 samples).
float* voxtral4b_compute_mel(voxtral4b_context* ctx, const float* pcm, int n_samples, int* out_n_mels,
                             int* out_n_frames);
// The whole-audio encoder and projector: n_frames / 8 embeddings (n_frames a positive
// multiple of 8).
float* voxtral4b_run_encoder(voxtral4b_context* ctx, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                             int* out_dim);
float* voxtral4b_embed_tokens(voxtral4b_context* ctx, const int32_t* ids, int n);
// Logits of the last of n positions run at n_past (the caller keeps the position).
float* voxtral4b_run_llm_kv(voxtral4b_context* ctx, const float* embeds, int n, int n_past, int* out_n_rows,
                            int* out_n_vocab);

// A stream on a loaded model (a and b are unused). Null on failure.
voxtral4b_stream* voxtral4b_stream_open(voxtral4b_context* ctx, int a, int b);
// 0, or a negative step code (-1 arguments, -2 front end, -3 projector, -4 prefill, -5 decode).
int voxtral4b_stream_feed(voxtral4b_stream* s, const float* pcm, int n);
// 1 when everything fed is decoded, or a negative step code.
int voxtral4b_stream_flush(voxtral4b_stream* s);
// Copies at most cap - 1 pending text bytes (terminated) and removes them: their count, or
// -1 for bad arguments. The times (seconds) and the flush count go to the optional outputs.
int voxtral4b_stream_read(voxtral4b_stream* s, char* buf, int cap, double* t0, double* t1, int64_t* n_flushes);
void voxtral4b_stream_close(voxtral4b_stream* s);

// The time embedding of a delay of `delay` audio tokens: cos then sin halves over d values.
void voxtral4b_time_embedding(int delay, int d, float* out);
