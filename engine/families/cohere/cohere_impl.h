#pragma once
// The cohere-transcribe context, shared by the family's model, graph and transcription files.

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/cross_decoder.h"
#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"
#include "engine/families/cohere/cohere.h"

constexpr const char* kCohereTag = "cohere";
constexpr int kCohereSampleRate = 16000;
constexpr int kCohereSubsampleChannels = 256;  // fixed by the architecture, not read from the file
constexpr float kCohereNormEps = 1e-5f;

struct cohere_hparams {
  uint32_t vocab_size = 0;
  uint32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0, enc_conv_kernel = 0;
  uint32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0, dec_max_ctx = 0;
  uint32_t n_mels = 0, n_fft = 0, hop_length = 0, win_length = 0;
};

struct cohere_enc_layer {
  core_conformer_ffn ff1, ff2;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  core_affine q, k, v, out;
  ggml_tensor* pos_w = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  core_conformer_conv conv;  // batch norm folded into dw_w / dw_b at load
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
};

struct cohere_weights {
  ggml_tensor *mel_fb = nullptr, *window = nullptr;
  fastconformer_pre pre;  // "enc.pre.*"
  core_affine proj;
  std::vector<cohere_enc_layer> enc;
  core_cross_decoder dec;
};

struct cohere_timings {
  double features_ms = 0, enc_build_ms = 0, enc_alloc_ms = 0, enc_compute_ms = 0, cross_kv_ms = 0;
  double dec_build_ms = 0, dec_alloc_ms = 0, dec_compute_ms = 0, dec_get_ms = 0;
  double dec_min_ms = 0, dec_max_ms = 0, wall_ms = 0;
  int enc_nodes = 0, dec_nodes_prompt = 0, dec_nodes_step = 0, dec_steps = 0, dec_calls = 0;
};

struct cohere_context {
  // A decoding state is a context of its own over its owner's weights and vocabulary, with
  // its own runtime, caches and call settings; null in the context that loaded the file.
  const cohere_context* owner = nullptr;
  cohere_context_params params;
  cohere_hparams hp;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int> token_ids;  // a text given twice keeps its last id
  core_runtime rt;
  cohere_weights w;
  core_kv_cache kv;
  core_cross_kv cross;  // the current call's
  // cross-attention rows of single-token steps, for token times
  bool capture = false;
  int capture_T = 0, capture_heads = 0;
  std::vector<std::vector<float>> captured;
  cohere_timings timings;
  float repetition_penalty = 0.0f;
  int max_new_tokens = 0;
  int beam_size = 1;
};

int cohere_token_id(const cohere_context* c, const std::string& text);  // -1 when absent
// The vocabulary, the owner's for a decoding state.
const std::vector<std::string>& cohere_vocab(const cohere_context* c);

// A self-attention cache of `rows` rows of the model's shape and element types; `cleared`
// as in core_kv_cache_alloc (a search's masked rows need it, greedy steps read only the
// rows they wrote).
bool cohere_alloc_cache(const cohere_context* c, core_kv_cache& kv, int rows, bool cleared = true);

// A decoding state over `c` (see owner); freed with cohere_free. Null after a line.
cohere_context* cohere_state_new(cohere_context* c);
// Bytes the weights and vocabulary hold once, and what one state takes for a chunk of
// `seconds` decoding up to `rows` positions.
size_t cohere_shared_bytes(const cohere_context* c);
size_t cohere_state_bytes(const cohere_context* c, double seconds, size_t rows);

// f32 or f16 values; another type prints "ct_get_f32: unsupported type %d" and gives false.
bool cohere_tensor_floats(const ggml_tensor* t, std::vector<float>& out);

// Frame-major log-mel features (n_mels values a frame); *n_frames may be 0.
std::vector<float> cohere_compute_features(const cohere_context* c, const float* samples, int n, const float* filters,
                                           const float* window, int* n_frames);

// The encoder graph over T_mel feature frames: inputs "mel", "pos_enc"; outputs "enc_out",
// "ck_%d", "cv_%d" ([head_dim, T, heads]).
void cohere_build_encoder(cohere_context* c, ggml_context* ctx, ggml_cgraph* gf, int T_mel);
// Encoder frames after subsampling.
inline int cohere_encoder_frames(int T_mel) { return (T_mel - 1) / 8 + 1; }

// The decoder for n tokens from position offset: inputs "embd", "position", "sa_mask" (n >= 2);
// the logits [vocab, n] are the last node, "ca_attn_w" an output when capturing one token.
void cohere_build_decoder(cohere_context* c, ggml_context* ctx, ggml_cgraph* gf, int n, int offset);
// Logits of all n positions (position-major), or empty after one line. Writes the
// self-attention cache at offset...
std::vector<float> cohere_decoder_forward(cohere_context* c, const int32_t* ids, int n, int offset);

// Runs the encoder over features and fills the cross-attention cache; false after a line.
bool cohere_encode(cohere_context* c, const float* features, int T_mel, int* T_enc);

// Token texts, transcript and times of one piece.
cohere_result* cohere_make_result(cohere_context* c, const std::vector<int>& ids, const std::vector<float>& probs,
                                  int64_t offset_cs, int64_t duration_cs);
