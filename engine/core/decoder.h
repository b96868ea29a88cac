#pragma once
// The decoder-only language model that the audio-LLM families share: embedding lookup,
// RMS-normed layers of cached self-attention (core_attn_block) and SwiGLU feed-forward, a
// final norm and the output matrix over the last position. A family fills the weights and
// settings; the graphs and their runs are built here once.

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/attention.h"
#include "engine/core/runtime.h"

// down · (silu(gate · x) × (up · x))
ggml_tensor* core_ffn_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down);
// The same with gate and up stacked in one matrix: its first half of rows the gate, the
// second half up; one product instead of two.
ggml_tensor* core_ffn_swiglu_fused(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate_up, ggml_tensor* down);

struct core_decoder_layer {
  ggml_tensor* attn_norm = nullptr;
  core_attn_weights attn;  // wqkv when the projections were fused
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;  // when set, gate and up stacked (core_ffn_swiglu_fused)
};

struct core_decoder_model {
  ggml_tensor* token_embd = nullptr;
  std::vector<core_decoder_layer> layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;
  core_attn_params attn;
  float rms_eps = 1e-6f;
  // Granite-style scaling: input rows × embed_scale, each sub-layer's output × residual_scale
  // before its residual add, logits × logit_scale. 1 leaves a step unscaled.
  float embed_scale = 1.0f;
  float residual_scale = 1.0f;
  float logit_scale = 1.0f;
  int d_model = 0;
  int n_vocab_out = 0;     // logits per row
  int sliding_window = 0;  // > 0: a position sees only the keys of the last that many positions
  // Per-layer scales of the feed-forward input (d_model values per layer, layer-major),
  // uploaded with every step as "ada_scales"; empty leaves the input unscaled.
  std::vector<float> ffn_scales;
};

// Tensor names of a decoder-only model; the per-layer ones take the layer number through
// `layer` ("blk.%u.") and are appended to it.
struct core_decoder_names {
  const char* token_embd = "token_embd.weight";
  const char* output_norm = "output_norm.weight";
  const char* output = "output.weight";
  const char* layer = "blk.%u.";
  const char* attn_norm = "attn_norm.weight";
  const char* attn_q = "attn_q.weight";
  const char* attn_k = "attn_k.weight";
  const char* attn_v = "attn_v.weight";
  const char* attn_output = "attn_output.weight";
  const char* ffn_norm = "ffn_norm.weight";
  const char* ffn_gate = "ffn_gate.weight";
  const char* ffn_up = "ffn_up.weight";
  const char* ffn_down = "ffn_down.weight";
};

// Looks the model's tensors up with their shapes checked: "token_embd.weight",
// "output_norm.weight", "output.weight" (n_vocab rows, -1 any) and per layer "blk.N."
// attn_norm, attn_q, attn_k, attn_v, attn_output (with attn_q_norm and attn_k_norm when
// `qk_norms`), ffn_norm, ffn_gate, ffn_up and ffn_down. Sets d_model and n_vocab_out; false
// after the lookup's lines when anything is missing or misshapen.
bool core_decoder_lookup(core_tensor_lookup& look, core_decoder_model& m, uint32_t n_layers, int64_t d_model,
                         int64_t n_head, int64_t n_head_kv, int64_t head_dim, bool qk_norms, int64_t n_vocab,
                         const core_decoder_names& names = {});

// Rows of `n_tokens` queries over n_past + n_tokens keys: 0 up to the query's own position,
// -infinity after it and, with window > 0, for keys at or before the position − window.
std::vector<ggml_fp16_t> core_causal_mask(int n_past, int n_tokens, int window = 0);

// What one run of the stack may ask beyond the plain step: a fixed number of cache
// positions to attend over with the new rows placed by index (a step graph built once for
// every position, its mask closing what is not yet written), and a look at each layer's
// output and at the normed state before the output product (stage dumps name copies of
// them).
struct core_decoder_run {
  int n_kv = 0;                    // > 0: attend over that many cache positions
  bool rows_at_positions = false;  // the new keys and values go to the rows the positions name
  std::function<void(ggml_context* ctx, ggml_cgraph* gf, size_t layer, ggml_tensor* x)> on_layer;
  std::function<void(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* y)> on_final;
  std::function<void(const core_runtime& rt, ggml_cgraph* gf)> on_computed;  // after a successful step
  // Set: each of the n_tokens rows is one new position of a call of its own, at its own
  // position, on its own cache (core_attn_block_columns); logits are given for every row.
  const core_attn_column* columns = nullptr;
};

// The layer stack over x (d_model × n_tokens) at positions n_past...: each layer adds its
// attention and its feed-forward to the residual stream. Without a cache (kv null) every
// position attends to every other one and nothing is stored (one-pass editing models);
// mask and n_past are then unused. The input is scaled (named "emb_scaled") when the model
// says so; the final norm is not applied. `ffn_scales` (d_model × layers, may be null)
// multiplies each layer's normed feed-forward input by its column.
ggml_tensor* core_decoder_layers(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const core_decoder_model& model,
                                 const core_kv_cache* kv, ggml_tensor* positions, ggml_tensor* mask, int n_past,
                                 ggml_tensor* ffn_scales = nullptr, const core_decoder_run* run = nullptr);

// The same stack without a cache over n rows of x (d_model each, row after row), every
// position seeing every other one, and the final norm: x is overwritten with the normed
// states. Runs in graphs of a fixed number of rows, each layer's keys and values of all rows
// computed first, so what it holds past the weights is n rows of state and one layer's keys
// and values, not activations of every row at once. The bits are those of one graph over all
// rows. False after a line when a graph fails.
bool core_decoder_full_pass(core_runtime& rt, const core_decoder_model& model, float* x, int n);

// Rotated self-attention of x over itself with no cache and no mask: [d_model, n]. A fused
// wqkv stands in for wq, wk and wv when set.
ggml_tensor* core_attn_nocache(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                               const core_attn_params& p);
// Its two halves, for a caller that takes the rows in blocks: the rotated keys and the
// values of x's rows ([head_dim, n, kv heads] each), and the attention of x's rows over the
// keys and values of every row (x's among them), through the output projection.
struct core_attn_kv {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};
core_attn_kv core_attn_nocache_keys(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w,
                                    ggml_tensor* positions, const core_attn_params& p);
ggml_tensor* core_attn_nocache_rows(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w,
                                    ggml_tensor* positions, const core_attn_params& p, const core_attn_kv& all);

// n rows of d_model embeddings of `ids` (malloc'd), or null: ids outside the table are
// refused with a line, empty input silently.
float* core_decoder_embed(core_runtime& rt, const core_decoder_model& model, const int32_t* ids, int n);

// The step graph: inputs "inputs_embeds" (d_model × n_tokens), "positions" and, when
// mask_cols > 0, "causal_mask" (mask_cols × n_tokens, F16), the stack, the final norm, the
// last column and "logits" (n_vocab_out) added to gf. Gives the logits tensor.
ggml_tensor* core_decoder_build(ggml_context* ctx, ggml_cgraph* gf, const core_decoder_model& model,
                                const core_kv_cache& kv, int n_tokens, int n_past, int mask_cols,
                                const core_decoder_run* run = nullptr);

// Runs n_tokens input embeddings at n_past through the model, writing the cache, and gives
// the last position's n_vocab_out logits (malloc'd), or null after one line. kv.n_past
// becomes n_past + n_tokens on success. `run` may add looks at the stages.
float* core_decoder_step(core_runtime& rt, const core_decoder_model& model, core_kv_cache& kv, const float* embeds,
                         int n_tokens, int n_past, const core_decoder_run* run = nullptr);

// One call's one-token step among several run as one graph.
struct core_decoder_column {
  core_kv_cache* kv = nullptr;
  const float* embeds = nullptr;  // d_model values
  int n_past = 0;
  float* logits = nullptr;  // out: n_vocab_out values (malloc'd), null when the step failed
};

// The one-token steps of several calls in one graph: every product over all columns at once,
// so each weight is read once for all of them, while each column keeps its own position,
// cache writes and attention over its own cache. Each column's cache then holds n_past + 1
// positions. False after a line when the graph fails (no column then has logits); the
// columns must fit their caches.
bool core_decoder_step_columns(core_runtime& rt, const core_decoder_model& model,
                               std::vector<core_decoder_column>& columns);

// Whether core_decoder_step_columns gives every column exactly the bits a step of that call
// alone gives, on `rt`: the CPU's q8_0 product of two to eight columns sums each one as the
// one-column product does; products of other weight types may sum columns in tiles of
// their own, so such models step alone.
bool core_decoder_columns_exact(const core_runtime& rt, const core_decoder_model& model);

// The most columns one such graph takes (the exact q8_0 product's).
constexpr int core_decoder_columns_most = 8;

// Graph nodes of a columns step beyond those of a plain step, for runtimes that run them.
int core_decoder_columns_nodes(const core_decoder_model& model);

// Concatenated Q, K and V weights per layer in one buffer of the main backend, so a layer
// projects with one product. Only when every layer's three share a type and input width;
// otherwise, or when the buffer cannot be had, nothing changes and false is returned.
// `what` names the layers in the summary line.
struct core_fused_qkv {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};
bool core_fuse_qkv(core_fused_qkv& fused, const core_runtime& rt, core_decoder_model& model, int verbosity,
                   const char* what = "LLM");
void core_fused_qkv_free(core_fused_qkv& fused);
