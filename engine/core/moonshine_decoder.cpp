/*
 * Runs a transformer decoder one token at a time on graphs rebuilt for every step, while attention
 * keys and values live on in caches with buffers of their own. The layers are bound and the caches
 * created first; moonshine_cross_kv_compute then fills the cross cache once, and each
 * moonshine_decoder_step writes one row of the self cache, attends to the rows up to it and
 * advances self.used. A step finds its inputs and its output by the names the builder gave them,
 * so the two must change together.
 */
#include "engine/core/moonshine_decoder.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"

namespace {

// Enough nodes for the layers a file can name (about 45 a layer).
int graph_nodes(const moonshine_decoder& d) { return std::max(2048, static_cast<int>(d.layers.size()) * 64 + 64); }

// ggml_norm has no learned part, so the scale w and the optional shift b are applied here.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  x = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  x = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, x, b) : x;
}

struct ctx_free {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
using ctx_ptr = std::unique_ptr<ggml_context, ctx_free>;

// no_alloc is true: the context holds tensor descriptors and the graph, never tensor data, which
// the graph allocator supplies later. This makes a new context per step cheap.
ctx_ptr step_context(const moonshine_decoder& d) {
  const size_t slots = moonshine_decoder_step_slots(d);
  ggml_init_params p{
      slots * ggml_tensor_overhead() + ggml_graph_overhead_custom(static_cast<size_t>(graph_nodes(d)), false), nullptr,
      true};
  return ctx_ptr(ggml_init(p));
}

}  // namespace

// Releasing first lets a cache be created again with another size without leaking the old one.
bool moonshine_kv_cache_create(moonshine_kv_cache& cache, int layers, int capacity, int kv_heads, int head_dim) {
  moonshine_kv_cache_release(cache);
  ggml_init_params p{2 * static_cast<size_t>(layers) * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(p);
  if (cache.ctx == nullptr) return false;
  for (int l = 0; l < layers; ++l) {
    // Positions are the second dimension, so nb[1] steps one position within a head and nb[2]
    // steps one head. With head_dim 36 a position is 144 bytes.
    cache.k.push_back(ggml_new_tensor_3d(cache.ctx, GGML_TYPE_F32, head_dim, capacity, kv_heads));
    cache.v.push_back(ggml_new_tensor_3d(cache.ctx, GGML_TYPE_F32, head_dim, capacity, kv_heads));
  }
  cache.buffer = ggml_backend_alloc_ctx_tensors_from_buft(cache.ctx, ggml_backend_cpu_buffer_type());
  if (cache.buffer == nullptr) {
    moonshine_kv_cache_release(cache);
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.capacity = capacity;
  cache.used = 0;
  return true;
}

// The reset drops the tensor pointers, which dangle once the context is freed, and makes a second
// release do nothing.
void moonshine_kv_cache_release(moonshine_kv_cache& cache) {
  if (cache.buffer) ggml_backend_buffer_free(cache.buffer);
  if (cache.ctx) ggml_free(cache.ctx);
  cache = moonshine_kv_cache{};
}

// Layers are appended, not replaced, so d.layers, wk and wv should start empty. What `get` returns
// is stored unchecked, nulls included; the caller has to notice a failed lookup. Of the biases
// only those of fc1 and fc2 are looked up here, the others stay null unless set afterwards.
void moonshine_decoder_bind_layers(const moonshine_tensor_get& get, uint32_t layers, int64_t D, int64_t qw, int64_t kvw,
                                   int64_t F, bool biases_required, moonshine_decoder& d, std::vector<ggml_tensor*>& wk,
                                   std::vector<ggml_tensor*>& wv) {
  for (uint32_t l = 0; l < layers; ++l) {
    auto n = [&](const char* s) { return core_gguf_format_name("decoder.layers.%u.", l) + s; };
    moonshine_decoder_layer L;
    L.attn_norm = get(n("attn_norm.weight"), core_types_f32, {D}, true);
    L.q = get(n("attn.q.weight"), core_types_matrix, {D, qw}, true);
    L.k = get(n("attn.k.weight"), core_types_matrix, {D, kvw}, true);
    L.v = get(n("attn.v.weight"), core_types_matrix, {D, kvw}, true);
    L.o = get(n("attn.o.weight"), core_types_matrix, {qw, D}, true);
    L.cross_norm = get(n("cross_attn_norm.weight"), core_types_f32, {D}, true);
    L.cross_q = get(n("cross_attn.q.weight"), core_types_matrix, {D, qw}, true);
    // These two weights are kept out of the layer because the step never uses them; it reads their
    // finished products from the cross cache.
    wk.push_back(get(n("cross_attn.k.weight"), core_types_matrix, {D, kvw}, true));
    wv.push_back(get(n("cross_attn.v.weight"), core_types_matrix, {D, kvw}, true));
    L.cross_o = get(n("cross_attn.o.weight"), core_types_matrix, {qw, D}, true);
    L.ffn_norm = get(n("ffn_norm.weight"), core_types_f32, {D}, true);
    L.fc1 = get(n("ffn.fc1.weight"), core_types_matrix, {D, 2 * F}, true);
    L.fc1_b = get(n("ffn.fc1.bias"), core_types_f32, {2 * F}, biases_required);
    L.fc2 = get(n("ffn.fc2.weight"), core_types_matrix, {F, D}, true);
    L.fc2_b = get(n("ffn.fc2.bias"), core_types_f32, {D}, biases_required);
    d.layers.push_back(L);
  }
}

// A layer of moonshine_decoder_build creates at most 52 tensors, counting views, reshapes and all
// the optional biases, so 60 leaves a little room; the inputs, embedding, final norm and logits
// fit in the 50. Raise these numbers when adding operations to the graph. Six layers give 410
// slots.
size_t moonshine_decoder_step_slots(const moonshine_decoder& d) { return d.layers.size() * 60 + 50; }

// Only describes the computation; nothing runs here. `pos` must be below the capacity of `self`,
// which is not checked.
ggml_cgraph* moonshine_decoder_build(ggml_context* ctx, const moonshine_decoder& d, const moonshine_kv_cache& self,
                                     const moonshine_kv_cache& cross, int pos) {
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, static_cast<size_t>(graph_nodes(d)), false);
  const int Dh = d.head_dim, H = d.heads, Hkv = d.kv_heads;
  // The usual attention scaling: a head of 64 values gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  ggml_tensor* token = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(token, "token_id");
  ggml_set_input(token);
  ggml_tensor* position = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(position, "dec_pos");
  ggml_set_input(position);

  // no rotated dimensions leave the heads as they are (ggml's rope does not return on 0)
  auto rope = [&](ggml_tensor* t) {
    if (d.rot_dims == 0) return t;
    return ggml_rope_ext(ctx, t, position, nullptr, d.rot_dims, 0, 0, d.rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  };
  // q arrives as [Dh, H, 1] and is permuted to [Dh, 1, H], the layout the caches already have.
  // With fewer key heads than query heads, ggml shares each one among several: 8 over 2 means four
  // query heads per key head. No mask is needed, since the single query sees only rows that exist
  // already.
  auto attend = [&](ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* a = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), k, v, nullptr, scale, 0.0f, 0.0f);
    return ggml_reshape_2d(ctx, a, Dh * H, 1);
  };

  ggml_tensor* x = ggml_get_rows(ctx, d.embed, token);  // f32 whatever the table's type
  for (size_t l = 0; l < d.layers.size(); ++l) {
    const moonshine_decoder_layer& L = d.layers[l];
    ggml_tensor* h = norm(ctx, x, L.attn_norm, L.attn_norm_b, d.eps);
    ggml_tensor* q = rope(ggml_reshape_3d(ctx, linear(ctx, L.q, L.q_b, h), Dh, H, 1));
    // Keys are rotated before they are cached, so older rows keep the rotation of their own
    // position and are never touched again. Values are not rotated.
    ggml_tensor* k = rope(ggml_reshape_3d(ctx, linear(ctx, L.k, L.k_b, h), Dh, Hkv, 1));
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, L.v, L.v_b, h), Dh, Hkv, 1);
    ggml_tensor* K = self.k[l];
    ggml_tensor* V = self.v[l];
    // row `pos` of every head; written before the reads below, which follow in node order
    ggml_tensor* k_row = ggml_view_3d(ctx, K, Dh, 1, Hkv, K->nb[1], K->nb[2], static_cast<size_t>(pos) * K->nb[1]);
    ggml_tensor* v_row = ggml_view_3d(ctx, V, Dh, 1, Hkv, V->nb[1], V->nb[2], static_cast<size_t>(pos) * V->nb[1]);
    // The reads below view the cache tensor, not the result of this copy, so no graph edge leads
    // to it. Without expanding it explicitly, and before the attention, the new row would be left
    // out or written too late.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), k_row));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), v_row));
    // Rows 0 to pos, the new one included: at pos 3 the copy fills the fourth row and attention
    // reads four.
    ggml_tensor* k_all = ggml_view_3d(ctx, K, Dh, pos + 1, Hkv, K->nb[1], K->nb[2], 0);
    ggml_tensor* v_all = ggml_view_3d(ctx, V, Dh, pos + 1, Hkv, V->nb[1], V->nb[2], 0);
    x = ggml_add(ctx, x, linear(ctx, L.o, L.o_b, attend(q, k_all, v_all)));

    h = norm(ctx, x, L.cross_norm, L.cross_norm_b, d.eps);
    q = ggml_reshape_3d(ctx, linear(ctx, L.cross_q, L.cross_q_b, h), Dh, H, 1);
    // All rows of the cross cache are attended to, which is why its capacity must equal the number
    // of encoder frames.
    x = ggml_add(ctx, x, linear(ctx, L.cross_o, L.cross_o_b, attend(q, cross.k[l], cross.v[l])));

    h = norm(ctx, x, L.ffn_norm, L.ffn_norm_b, d.eps);
    ggml_tensor* u = linear(ctx, L.fc1, L.fc1_b, h);
    // u holds 2F floats: the first half are values, the second half gates them through SiLU. With
    // F = 4 the gate starts at float 4, byte 16.
    ggml_tensor* value = ggml_view_1d(ctx, u, d.ff, 0);
    ggml_tensor* gate = ggml_view_1d(ctx, u, d.ff, static_cast<size_t>(d.ff) * sizeof(float));
    x = ggml_add(ctx, x, linear(ctx, L.fc2, L.fc2_b, ggml_mul(ctx, value, ggml_silu(ctx, gate))));
  }
  x = norm(ctx, x, d.out_norm, d.out_norm_b, d.eps);
  ggml_tensor* logits = ggml_mul_mat(ctx, d.output, x);
  // The output table may have more rows than the vocabulary; only the first vocab scores are kept.
  if (logits->ne[0] != d.vocab) logits = ggml_view_1d(ctx, logits, d.vocab, 0);
  ggml_set_name(logits, "logits");
  // Marked as output so that the allocator does not reuse its memory before it is read.
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  return gf;
}

bool moonshine_decoder_reserve(const moonshine_decoder& d, const moonshine_kv_cache& self,
                               const moonshine_kv_cache& cross, ggml_gallocr_t alloc, int last_pos) {
  ctx_ptr ctx = step_context(d);
  if (!ctx) return false;
  // The graph is built for the last position because its attention views are the longest. The
  // metadata context goes away on return, the reservation stays in `alloc`.
  return ggml_gallocr_reserve(alloc, moonshine_decoder_build(ctx.get(), d, self, cross, last_pos));
}

int moonshine_decoder_step(const moonshine_decoder& d, moonshine_kv_cache& self, const moonshine_kv_cache& cross,
                           ggml_backend_t backend, ggml_gallocr_t alloc, int32_t token, std::vector<float>& logits,
                           const char* tag) {
  const int pos = self.used;
  // Checked before building, as the view of row `pos` would otherwise lie past the end of the
  // cache.
  if (pos >= self.capacity) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: self-attention cache full (%d rows)\n", tag, self.capacity);
    return -1;
  }
  ctx_ptr ctx = step_context(d);
  if (!ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init ggml context\n", tag);
    return -1;
  }
  ggml_cgraph* gf = moonshine_decoder_build(ctx.get(), d, self, cross, pos);
  // Inputs have no memory until this call, so their values can be set only after it.
  if (!ggml_gallocr_alloc_graph(alloc, gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to alloc graph\n", tag);
    return -1;
  }
  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "token_id"), &token, 0, sizeof token);
  const int32_t p = pos;
  // without rotated dimensions no node reads the position
  if (ggml_tensor* t = ggml_graph_get_tensor(gf, "dec_pos")) ggml_backend_tensor_set(t, &p, 0, sizeof p);
  if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: graph compute failed\n", tag);
    return -1;
  }
  logits.resize(static_cast<size_t>(d.vocab));
  ggml_backend_tensor_get(ggml_graph_get_tensor(gf, "logits"), logits.data(), 0, logits.size() * sizeof(float));
  // Advanced only after success. A failed step may have written row `pos`, but that row still
  // counts as unused and the next step overwrites it.
  ++self.used;
  return 0;
}

bool moonshine_cross_kv_compute(const std::vector<ggml_tensor*>& wk, const std::vector<ggml_tensor*>& wv,
                                ggml_tensor* positions, ggml_tensor* proj, const float* enc, int width, int frames,
                                int kv_heads, int head_dim, ggml_backend_t backend, moonshine_kv_cache& cross,
                                const char* tag) {
  // A larger cache would leave stale or zero rows that every decoder step would attend to, so the
  // capacity has to match exactly.
  if (frames < 1 || cross.capacity != frames || cross.k.size() != wk.size() || wv.size() != wk.size()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: cross-attention cache does not fit %d frames\n", tag, frames);
    return false;
  }
  // Each layer adds eight nodes: product, reshape, permute and copy, for K and again for V.
  const size_t nodes = std::max<size_t>(GGML_DEFAULT_GRAPH_SIZE, wk.size() * 8 + 16);
  ggml_init_params p{ggml_tensor_overhead() * (10 * wk.size() + 20) + ggml_graph_overhead_custom(nodes, false), nullptr,
                     true};
  ctx_ptr ctx(ggml_init(p));
  if (!ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init ggml context\n", tag);
    return false;
  }
  ggml_context* g = ctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, nodes, false);
  ggml_tensor* e = ggml_new_tensor_2d(g, GGML_TYPE_F32, width, frames);
  ggml_set_name(e, "xkv_enc");
  ggml_set_input(e);
  ggml_tensor* m = e;
  ggml_tensor* ids = nullptr;
  if (positions) {
    ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, frames);
    ggml_set_name(ids, "pos_ids");
    ggml_set_input(ids);
    m = ggml_add(g, m, ggml_get_rows(g, positions, ids));
  }
  // The projection comes after the positions are added, so `positions` has the encoder's width and
  // wk and wv take the projected one.
  if (proj) m = ggml_mul_mat(g, proj, m);
  for (size_t l = 0; l < wk.size(); ++l) {
    // [Dh, frames, Hkv] straight into the cache: no outputs kept and copied after
    for (auto [w, cache] : {std::pair{wk[l], cross.k[l]}, std::pair{wv[l], cross.v[l]}}) {
      // The product is [head_dim * kv_heads, frames]; it is split into heads, then permuted so
      // that frames become the rows of each head, as in the cache.
      ggml_tensor* t = ggml_reshape_3d(g, ggml_mul_mat(g, w, m), head_dim, kv_heads, frames);
      ggml_build_forward_expand(gf, ggml_cpy(g, ggml_permute(g, t, 0, 2, 1, 3), cache));
    }
  }
  // This allocator serves one graph and is freed on return. The results survive because the copies
  // write into the cache's own buffer.
  std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> alloc(ggml_gallocr_new(ggml_backend_cpu_buffer_type()),
                                                                ggml_gallocr_free);
  if (!alloc || !ggml_gallocr_alloc_graph(alloc.get(), gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to alloc cross-attention graph\n", tag);
    return false;
  }
  ggml_backend_tensor_set(e, enc, 0, static_cast<size_t>(width) * static_cast<size_t>(frames) * sizeof(float));
  if (ids) {
    std::vector<int32_t> rows(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) rows[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(ids, rows.data(), 0, rows.size() * sizeof(int32_t));
  }
  if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: cross-attention graph compute failed\n", tag);
    return false;
  }
  cross.used = frames;
  return true;
}
