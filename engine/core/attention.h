#pragma once
// The self-attention block with its key-value cache that the decoder-only language models
// share, the cache write for families that build their own attention, and the cache
// element type read from the environment. Graph building only: nothing here computes.
//
// A cache is one tensor per model: head_dim × max positions × KV heads × layers, so the
// rows of one layer and one head are consecutive positions.

#include <ggml.h>

#include <cstdint>

struct core_attn_params {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t n_rep = 1;  // n_head / n_head_kv
  int32_t rope_n_ctx_orig = 0;
  float rope_freq_base = 10000.0f;
  float rope_beta_fast = 32.0f;
  float rope_beta_slow = 1.0f;
  float attn_scale = 1.0f;
  // multiplies queries and keys before they are rounded to the cache's type (whisper
  // splits its score scale between the two); 1 leaves them as they are
  float qk_scale = 1.0f;
  float norm_eps = 1e-6f;
  // kept for the families that set it: shared KV heads are always read in place now
  uint32_t gqa_mode = 0;
  uint32_t rope_mode = 0;
  int32_t n_rot = 0;   // below 1: head_dim
  uint8_t norm_v = 0;  // RMS-normalise V without a weight
  ggml_tensor* rope_freq_factors = nullptr;
  uint8_t flash_attn = 0;
};

// The weights of one attention layer. With wqkv, wq/wk/wv are not used; the norms and
// biases may be null.
struct core_attn_weights {
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* wqkv = nullptr;  // fused: rows [0, q) queries, [q, q + kv) keys, the rest values
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* qk_norm = nullptr;  // with wqkv: q_norm once per query head, then k_norm once per key head
  ggml_tensor* bq = nullptr;
  ggml_tensor* bk = nullptr;
  ggml_tensor* bv = nullptr;
  ggml_tensor* bo = nullptr;
  ggml_tensor* bqkv = nullptr;
};

// What one step of one layer reads and where its rows go in the cache.
struct core_attn_inputs {
  ggml_tensor* positions = nullptr;  // T int32 rotary positions; null skips the rotation
  ggml_tensor* mask = nullptr;       // added to the scores (F16 for flash attention); may be null
  ggml_tensor* k_cache = nullptr;
  ggml_tensor* v_cache = nullptr;
  int layer = 0;
  int n_past = 0;
  int n_kv = 0;                    // > 0: attend over that many cached positions, else n_past + T
  ggml_tensor* indices = nullptr;  // int32 or int64, T rows: place the new rows by row set
};

// Plain multi-head self-attention of an encoder-decoder's decoder: as many key as query
// heads, scores scaled by 1/√head_dim, flash attention.
core_attn_params core_mha_params(int n_head, int head_dim);

// Unmasked multi-head attention within each of B windows: q is [e·heads, n_q, B], k and v
// [e·heads, n_k, B]; scores scaled by 1/√e, flash attention. Gives [e·heads, n_q, B].
ggml_tensor* core_window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t e,
                                   int64_t heads);

// The self-attention of a Qwen-style decoder: n_head query heads over n_head_kv shared key
// and value heads, NEOX rotation of the whole head (beta-fast 32, beta-slow 1), per-head
// norms of epsilon `norm_eps`, scores scaled by 1/√head_dim, flash attention.
core_attn_params core_rope_gqa_params(int n_head, int n_head_kv, int head_dim, int rope_n_ctx_orig, float rope_base,
                                      float norm_eps);

// One attention block over x (width × T). Returns wo·attention (+ bo), width × T. The cache
// writes are added to `gf` as side nodes ahead of the reads. A quantised key cache always
// takes the row-set path, with the positions as rows when no indices are given.
ggml_tensor* core_attn_block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const core_attn_weights& w,
                             const core_attn_inputs& in, const core_attn_params& params);

// One call's cache in a step of several calls at once.
struct core_attn_column {
  ggml_tensor* k_cache = nullptr;
  ggml_tensor* v_cache = nullptr;
  int n_past = 0;  // where the column's new row goes; it attends over n_past + 1 rows
};

// The block over one new position of each of C calls: column c of x (width × C) is call c's,
// at rotary position positions[c], written to and attending over columns[c]'s caches. The
// projections take all columns at once, so each weight is read once for all of them; each
// column's values are those core_attn_block gives it alone. Width × C.
ggml_tensor* core_attn_block_columns(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const core_attn_weights& w,
                                     ggml_tensor* positions, const core_attn_column* columns, int layer,
                                     const core_attn_params& params);

// The attention of Q (head_dim × n_head × T, after any rotation) over the first n_kv rows
// of layer `layer` of the caches, without an output projection: head_dim × n_head × T.
// Without flash attention, `weights` (may be null) receives the softmax weights
// (n_kv × T × n_head).
ggml_tensor* core_attn_cached(ggml_context* ctx, ggml_tensor* Q, ggml_tensor* k_cache, ggml_tensor* v_cache, int layer,
                              int64_t n_kv, ggml_tensor* mask, const core_attn_params& params, ggml_tensor** weights);

// Adds the writes of k_new and v_new (head_dim × n_tokens × KV heads) to layer `layer` of
// the caches. Quantised caches need `indices` (the program stops otherwise) and take the
// row set; true when the indexed path was used, false for the copy at n_past.
bool kv_cache_write(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* k_new, ggml_tensor* v_new, ggml_tensor* k_cache,
                    ggml_tensor* v_cache, int layer, int n_past, int n_tokens, ggml_tensor* indices);

// "f16"/"F16", "f32"/"F32", "q8_0"/"Q8_0", "q4_0"/"Q4_0"; null or empty gives `def`; anything
// else is reported on stderr as "module: var='value' unrecognised, defaulting to f16" and
// gives F16.
ggml_type core_kv_type_from_string(const char* value, const char* module, const char* var, ggml_type def);

// The cache types as the families choose them: SONUS_KV_QUANT (default F16), then
// SONUS_KV_QUANT_K and SONUS_KV_QUANT_V with that as their default.
void core_kv_cache_types(const char* module, ggml_type* k_type, ggml_type* v_type);

// SONUS_KV_ON_CPU set to a non-empty value other than "0".
bool core_kv_on_cpu();

// One stage of a residual vector quantiser.
struct core_rvq_stage {
  const float* embed = nullptr;  // K × dim codewords, row-major
  const float* norm = nullptr;   // K squared lengths
  int32_t K = 0;
  int32_t dim = 0;
};

// Codes of T frames of dim features through n_stages stages: codes[t·n_stages + s]. False
// on bad input (a malformed stage is reported on stderr, before any code is written). The
// nearest codeword maximises 2·r·c − |c|² as a double-precision search would, the lowest
// index on ties; frames are shared among n_threads threads.
bool core_rvq(const float* features, int T, int dim, const core_rvq_stage* stages, int n_stages, int32_t* codes,
              int n_threads = 1);
