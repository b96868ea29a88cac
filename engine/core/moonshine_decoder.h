#pragma once
// The one-token decoder step of the moonshine families: embedding row, then per layer a
// normed self-attention over a cache (partial normal-mode rotation), a cross-attention over
// keys and values computed once per utterance, and a gated feed-forward; a final norm and
// the output projection. moonshine-streaming runs the same step with its own epsilon and
// biases, so every norm bias and projection bias may be null. CPU memory only.

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Keys and values of every decoder layer: per layer one K and one V of f32 [Dh, capacity,
// Hkv], so one head's rows are consecutive positions (or encoder frames).
struct moonshine_kv_cache {
  int32_t used = 0;
  int32_t capacity = 0;
  std::vector<ggml_tensor*> k, v;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

// Zero-filled tensors on the CPU; false (nothing left behind) when memory runs out.
bool moonshine_kv_cache_create(moonshine_kv_cache& cache, int layers, int capacity, int kv_heads, int head_dim);
void moonshine_kv_cache_release(moonshine_kv_cache& cache);

struct moonshine_decoder_layer {
  ggml_tensor *attn_norm = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *q_b = nullptr, *k_b = nullptr, *v_b = nullptr, *o_b = nullptr;
  ggml_tensor *cross_norm = nullptr, *cross_norm_b = nullptr;
  ggml_tensor *cross_q = nullptr, *cross_o = nullptr, *cross_q_b = nullptr, *cross_o_b = nullptr;
  ggml_tensor *ffn_norm = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *fc1 = nullptr, *fc1_b = nullptr, *fc2 = nullptr, *fc2_b = nullptr;  // fc1: [D, 2F]
};

struct moonshine_decoder {
  ggml_tensor* embed = nullptr;  // [D, rows], any type
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* out_norm_b = nullptr;
  ggml_tensor* output = nullptr;  // [D, rows >= vocab]; the embedding when the model has none
  std::vector<moonshine_decoder_layer> layers;
  int heads = 1, kv_heads = 1, head_dim = 1, rot_dims = 0, ff = 1, vocab = 1;
  float eps = 1e-5f, rope_base = 10000.0f;
};

// A family's tensor lookup: checks type and shape and writes its own line on a failure;
// null for an absent optional tensor.
using moonshine_tensor_get = std::function<ggml_tensor*(const std::string& name, uint64_t types,
                                                        std::initializer_list<int64_t> shape, bool required)>;

// The "decoder.layers.N." tensors of `layers` layers (width D, q and o rows qw, k and v rows
// kvw, feed-forward F) into d.layers, the cross-attention K and V weights into wk and wv.
void moonshine_decoder_bind_layers(const moonshine_tensor_get& get, uint32_t layers, int64_t D, int64_t qw, int64_t kvw,
                                   int64_t F, bool biases_required, moonshine_decoder& d, std::vector<ggml_tensor*>& wk,
                                   std::vector<ggml_tensor*>& wv);

// Tensor slots of a step's metadata context.
size_t moonshine_decoder_step_slots(const moonshine_decoder& d);

// The step's graph for the token at position `pos` (inputs "token_id" and "dec_pos", one
// int32 each; output "logits", vocab floats). Adds the writes of row `pos` of `self`.
ggml_cgraph* moonshine_decoder_build(ggml_context* ctx, const moonshine_decoder& d, const moonshine_kv_cache& self,
                                     const moonshine_kv_cache& cross, int pos);

// One step of `token` at self.used: vocab logits into `logits`, self.used then one more.
// -1 after a "tag: ..." line (self.used unchanged).
int moonshine_decoder_step(const moonshine_decoder& d, moonshine_kv_cache& self, const moonshine_kv_cache& cross,
                           ggml_backend_t backend, ggml_gallocr_t alloc, int32_t token, std::vector<float>& logits,
                           const char* tag);

// Every layer's cross-attention keys and values from `frames` encoder rows of `width`
// floats: m = enc (+ rows 0 … frames − 1 of `positions`) (then `proj`·m), K = wk[l]·m and
// V = wv[l]·m into `cross` (capacity `frames`). `positions` and `proj` may be null. False
// after a "tag: ..." line.
bool moonshine_cross_kv_compute(const std::vector<ggml_tensor*>& wk, const std::vector<ggml_tensor*>& wv,
                                ggml_tensor* positions, ggml_tensor* proj, const float* enc, int width, int frames,
                                int kv_heads, int head_dim, ggml_backend_t backend, moonshine_kv_cache& cross,
                                const char* tag);

// Reserves `alloc` for the largest step of a decoding whose last position is `last_pos`.
bool moonshine_decoder_reserve(const moonshine_decoder& d, const moonshine_kv_cache& self,
                               const moonshine_kv_cache& cross, ggml_gallocr_t alloc, int last_pos);
