#pragma once
// The moonshine-streaming context and the stages tests, qdev and the bench reach into.

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/gguf_loader.h"
#include "engine/core/moonshine_decoder.h"
#include "engine/core/moonshine_tokenizer.h"
#include "engine/families/moonshine_streaming/moonshine_streaming.h"

struct moonshine_streaming_hparams {
  uint32_t enc_width = 0, dec_width = 0, enc_layers = 0, dec_layers = 0;
  uint32_t enc_heads = 0, dec_heads = 0, enc_kv_heads = 0, dec_kv_heads = 0;
  uint32_t enc_ff = 0, dec_ff = 0, vocab = 0, bos = 1, eos = 2, max_positions = 4096;
  float rope_base = 10000.0f, partial_rotary = 0.8f;
  uint32_t sample_rate = 16000;
  float frame_ms = 5.0f;
  uint32_t enc_head_dim = 0, dec_head_dim = 0;
  int frame_len = 80;  // samples per front-end frame
  int rot_dims = 0;
};

struct moonshine_streaming_window {
  uint32_t left = 16, right = 4;
};

struct moonshine_streaming_encoder_layer {
  ggml_tensor *attn_norm, *q, *k, *v, *o, *ffn_norm, *fc1, *fc1_b, *fc2, *fc2_b;
};

struct moonshine_streaming_context {
  moonshine_streaming_hparams hp;
  std::vector<moonshine_streaming_window> windows;  // one per encoder layer
  // front end: the matrices widened to f32 at load; log_k and the biases as stored
  float gain = 1.0f;
  std::vector<float> linear, conv1, conv1_b, conv2, conv2_b;
  std::vector<moonshine_streaming_encoder_layer> enc;
  ggml_tensor* enc_norm = nullptr;
  ggml_tensor* pos_emb = nullptr;   // optional [G, P]
  ggml_tensor* enc_proj = nullptr;  // optional [G, D]
  moonshine_decoder dec;
  std::vector<ggml_tensor*> cross_k, cross_v;  // per decoder layer
  sonus_tensor_map weights;
  moonshine_tokenizer tokenizer;
  ggml_backend_t backend = nullptr;
  int n_threads = 4;
  int verbosity = 1;
  int32_t last = 0;
  // the encoder's graph: one buffer kept from call to call, so a chunk after the first writes
  // into pages already mapped
  ggml_gallocr_t enc_alloc = nullptr;
};

// Front end: T frames of G values, frame-major (empty, T = 0, for too little audio).
std::vector<float> moonshine_streaming_frontend(const moonshine_streaming_context* ctx, const float* pcm, int n_samples,
                                                int* frames);
// Frames after the front end for n samples.
int moonshine_streaming_frames(const moonshine_streaming_context* ctx, int n_samples);
// The windowed encoder over T front-end frames into `out` (T × G): 0, or -1 after a line.
int moonshine_streaming_encode(moonshine_streaming_context* ctx, const float* frames, int T, std::vector<float>& out);
// The mask of a window over T frames, query-major (key j of query t at t·T + j), 0 inside
// and -infinity outside; empty when the window covers every frame.
std::vector<ggml_fp16_t> moonshine_streaming_mask(moonshine_streaming_window w, int T);
// Tokens allowed for n samples: ceil(n / 16000 · 6.5), at most 194.
int moonshine_streaming_max_tokens(int n_samples);
// The decoding without the result record; null text after a failure before decoding.
char* moonshine_streaming_decode(moonshine_streaming_context* ctx, const float* pcm, int n_samples,
                                 std::vector<int32_t>& ids, std::vector<float>& probs);
// Every layer's cross keys and values from the encoder output (T × G) into `cross`.
bool moonshine_streaming_cross_kv(moonshine_streaming_context* ctx, const std::vector<float>& enc, int T,
                                  moonshine_kv_cache& cross);
// What a loaded context holds, as one JSON object (malloc'd).
char* moonshine_streaming_describe(const moonshine_streaming_context* ctx);
