#pragma once
// The transformer decoder of the encoder-decoder recognisers: token rows plus learned
// position rows and a layer norm, then pre-norm layers of self-attention over the key/value
// cache, cross-attention over the encoder frames' keys and values (computed once per input
// and kept in F16) and a ReLU feed-forward, a final norm and the head. Every norm is a
// LayerNorm with a bias and every product has one. The families name the tensors; the
// graph, the cross-attention cache and the captured attention rows are built here once.

#include <ggml.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/runtime.h"

struct core_cross_decoder_layer {
  core_affine sa_norm, sa_q, sa_k, sa_v, sa_out;
  core_affine ca_norm, ca_q, ca_k, ca_v, ca_out;
  core_affine ff_norm, ff_up, ff_down;
};

struct core_cross_decoder {
  ggml_tensor* embed = nullptr;      // a row of d_model per token
  ggml_tensor* positions = nullptr;  // a row of d_model per decoder position
  core_affine embed_norm, final_norm, head;
  std::vector<core_cross_decoder_layer> layers;
  int64_t d_model = 0, n_heads = 0, head_dim = 0;
  float eps = 1e-5f;
  // Variants some models were trained with: the token rows scaled before the positions are
  // added, no norm after the embedding, and a tanh-GELU feed-forward in place of the ReLU.
  float embed_scale = 1.0f;
  bool embed_norm_on = true;
  bool ffn_gelu = false;
};

// The per-layer tensor names, after the layer's prefix ("decoder.layers.%u."), without
// ".weight" and ".bias".
struct core_cross_decoder_names {
  const char* layer;
  const char *sa_norm, *sa_q, *sa_k, *sa_v, *sa_out;
  const char *ca_norm, *ca_q, *ca_k, *ca_v, *ca_out;
  const char *ff_norm, *ff_up, *ff_down;
};

// Looks up n_layers layers of width d with their shapes checked (each layer's feed-forward
// width from its own up matrix); stops at the first layer that fails, false after the
// lookup's lines. Without `biases_required` an absent bias is left out of its sum.
bool core_cross_decoder_bind_layers(core_tensor_lookup& look, const core_cross_decoder_names& names, uint32_t n_layers,
                                    int64_t d, std::vector<core_cross_decoder_layer>& layers,
                                    bool biases_required = true);

// The cross-attention keys and values of the current input: per layer F16 [head_dim, T, heads].
struct core_cross_kv {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> k, v;
  int T = 0;
};
// Frees what an earlier input left and allocates the tensors for T frames on `backend`;
// false (nothing printed) when that fails.
bool core_cross_kv_alloc(core_cross_kv& cross, ggml_backend_t backend, size_t n_layers, int64_t head_dim, int64_t T,
                         int64_t n_heads);
// Stores layer l's keys and values from f32 tensors of the same shape, rounded to F16.
void core_cross_kv_store(core_cross_kv& cross, size_t l, const ggml_tensor* k, const ggml_tensor* v);
void core_cross_kv_free(core_cross_kv& cross);
// What a decoding state of an encoder-decoder grew for one call and no later call reads: the
// scheduler's compute buffers, the cross cache and the captured attention rows.
void core_cross_call_release(core_runtime& rt, core_cross_kv& cross, std::vector<std::vector<float>>& captured);

// The graph of n tokens at positions n_past...: inputs "embd" and "position" (I32, n) and,
// for n >= 2, the causal "sa_mask"; the logits [vocab, n] named "logits" as the graph's last
// node. With `capture` and n = 1 also "ca_attn_w": the softmax of the last layer's
// cross-attention scores, [T, 1, heads]. Writes the new keys and values into `kv`.
void core_cross_decoder_graph(ggml_context* ctx, ggml_cgraph* gf, const core_cross_decoder& m, const core_kv_cache& kv,
                              const core_cross_kv& cross, int n, int n_past, bool capture);

// The same for n tokens of different branches of a search at once: token i at decoder
// position "position"[i] writes its keys and values to cache row "rows"[i] (I32, n) and
// attends to the first n_rows rows its line of "sa_mask" (F16, n_rows × n) leaves open.
void core_cross_decoder_graph_rows(ggml_context* ctx, ggml_cgraph* gf, const core_cross_decoder& m,
                                   const core_kv_cache& kv, const core_cross_kv& cross, int n, int n_rows);

// One run of that graph on `rt`: malloc'd logits of every token ([vocab, n], token-major),
// or null after a line (ids outside the vocabulary, rows beyond the cache, a failed run).
float* core_cross_decoder_rows(core_runtime& rt, const core_cross_decoder& m, const core_kv_cache& kv,
                               const core_cross_kv& cross, const std::vector<int32_t>& ids,
                               const std::vector<int32_t>& positions, const std::vector<int32_t>& rows,
                               const std::vector<ggml_fp16_t>& mask, int n_rows, int graph_nodes);

// A cache of rows that stands in for a family's cache `kv` while a search runs on it, and
// gives `kv` back (freeing itself) when it goes. open(allocated) takes the result of
// allocating `rows` and says whether the search may run.
class core_search_cache {
 public:
  explicit core_search_cache(core_kv_cache& kv) : kv_(kv) {}
  ~core_search_cache() {
    if (!swapped_) return;
    std::swap(kv_, rows);
    core_kv_cache_free(rows);
  }
  core_search_cache(const core_search_cache&) = delete;
  core_search_cache& operator=(const core_search_cache&) = delete;
  bool open(bool allocated) {
    if (!allocated) return false;
    std::swap(kv_, rows);
    swapped_ = true;
    return true;
  }
  core_kv_cache rows;

 private:
  core_kv_cache& kv_;
  bool swapped_ = false;
};

// The host side of one run of that graph: the inputs for n tokens at n_past (it keeps
// what they point at, so it stays where it was made).
struct core_cross_decoder_inputs {
  std::vector<int32_t> positions;
  std::vector<ggml_fp16_t> mask;
  std::vector<core_graph_input> list;
  core_cross_decoder_inputs(const int32_t* ids, int n, int n_past);
  core_cross_decoder_inputs(const core_cross_decoder_inputs&) = delete;
  core_cross_decoder_inputs& operator=(const core_cross_decoder_inputs&) = delete;
};

// After a run with `capture`: appends the captured row (heads × T floats) to `rows` and
// sets its width and head count; nothing when the graph has none.
void core_cross_decoder_take_capture(ggml_cgraph* gf, int& T, int& heads, std::vector<std::vector<float>>& rows);
