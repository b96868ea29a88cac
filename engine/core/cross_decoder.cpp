/*
 * Binds a decoder's layers, holds the encoder side's keys and values for one input, and builds and
 * runs the decoder graph. For each input the cross cache is allocated and every layer stored
 * before a graph reads it; decoding graphs then add to the self-attention cache as they run. Two
 * graph forms share one builder and differ in which cache rows the new tokens fill and in the
 * mask. Inputs and outputs are matched by tensor name, so the names used when building and when
 * running must agree.
 */
#include "engine/core/cross_decoder.h"

#include <ggml-backend.h>

#include <cstdio>
#include <string>

#include "engine/core/attention.h"
#include "engine/core/decoder.h"
#include "engine/core/sonus_log.h"

namespace {

// [d, n] → [head_dim, n, heads]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // [head_dim, heads, n] with its last two dimensions swapped: a view, not a copy, so the result
  // is not contiguous.
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

}  // namespace

bool core_cross_decoder_bind_layers(core_tensor_lookup& look, const core_cross_decoder_names& n, uint32_t n_layers,
                                    int64_t d, std::vector<core_cross_decoder_layer>& layers, bool biases_required) {
  // Earlier contents are dropped even if binding then fails, in which case the layers from the
  // failing one on are incomplete.
  layers.assign(n_layers, core_cross_decoder_layer{});
  for (uint32_t l = 0; l < n_layers && look.ok; ++l) {
    const std::string b = core_gguf_format_name(n.layer, l);
    auto norm = [&](const char* name) {
      return core_affine{look.get(b + name + ".weight", core_types_f32, {d}),
                         look.get(b + name + ".bias", core_types_f32, {d}, biases_required)};
    };
    auto linear = [&](const char* name, int64_t in, int64_t out) {
      return core_affine{look.get(b + name + ".weight", core_types_matrix, {in, out}),
                         look.get(b + name + ".bias", core_types_f32, {out}, biases_required)};
    };
    core_cross_decoder_layer& L = layers[l];
    L.sa_norm = norm(n.sa_norm);
    L.sa_q = linear(n.sa_q, d, d);
    L.sa_k = linear(n.sa_k, d, d);
    L.sa_v = linear(n.sa_v, d, d);
    L.sa_out = linear(n.sa_out, d, d);
    L.ca_norm = norm(n.ca_norm);
    L.ca_q = linear(n.ca_q, d, d);
    L.ca_k = linear(n.ca_k, d, d);
    L.ca_v = linear(n.ca_v, d, d);
    L.ca_out = linear(n.ca_out, d, d);
    L.ff_norm = norm(n.ff_norm);
    // The up matrix is looked at first because its output width sets both shapes: an up of [512,
    // 2048] asks for a down of [2048, 512]. An absent tensor gives −1, which no real width equals.
    const ggml_tensor* up = core_gguf_try_tensor(look.tensors, (b + n.ff_up + ".weight").c_str());
    const int64_t ff = up && up->ne[1] >= 1 ? up->ne[1] : -1;
    L.ff_up = linear(n.ff_up, d, ff);
    L.ff_down = linear(n.ff_down, ff, d);
  }
  return look.ok;
}

void core_cross_kv_free(core_cross_kv& cross) {
  if (cross.buffer) ggml_backend_buffer_free(cross.buffer);
  if (cross.ctx) ggml_free(cross.ctx);
  // The reset also empties k and v, whose pointers went stale with the context, and sets T back to
  // 0.
  cross = core_cross_kv{};
}

void core_cross_call_release(core_runtime& rt, core_cross_kv& cross, std::vector<std::vector<float>>& captured) {
  core_runtime_release_buffers(rt);
  core_cross_kv_free(cross);
  captured = {};
}

bool core_cross_kv_alloc(core_cross_kv& cross, ggml_backend_t backend, size_t n_layers, int64_t head_dim, int64_t T,
                         int64_t n_heads) {
  core_cross_kv_free(cross);
  // Room for the headers of two tensors a layer and eight spare, 20 for 6 layers; the data lives
  // in the backend buffer.
  ggml_init_params ip{(2 * n_layers + 8) * ggml_tensor_overhead(), nullptr, true};
  cross.ctx = ggml_init(ip);
  if (cross.ctx == nullptr) return false;
  for (size_t l = 0; l < n_layers; ++l) {
    // This is the layout flash attention takes, so the graph uses the cache with no permute. With
    // head_dim 64, T = 1500 and 8 heads, one tensor is 768,000 values, about 1.5 MB in F16.
    cross.k.push_back(ggml_new_tensor_3d(cross.ctx, GGML_TYPE_F16, head_dim, T, n_heads));
    cross.v.push_back(ggml_new_tensor_3d(cross.ctx, GGML_TYPE_F16, head_dim, T, n_heads));
  }
  // The memory is not filled here: each layer needs its core_cross_kv_store before a graph runs.
  cross.buffer = ggml_backend_alloc_ctx_tensors(cross.ctx, backend);
  if (cross.buffer == nullptr) {
    core_cross_kv_free(cross);
    return false;
  }
  // Set last, so T stays 0 after a failed allocation.
  cross.T = static_cast<int>(T);
  return true;
}

void core_cross_kv_store(core_cross_kv& cross, size_t l, const ggml_tensor* k, const ggml_tensor* v) {
  // The size comes from the destination, so both sources must hold that many f32 values in one
  // contiguous run.
  const auto count = static_cast<size_t>(ggml_nelements(cross.k[l]));
  std::vector<float> host(count);
  std::vector<ggml_fp16_t> half(count);
  // The values pass through host memory, so the source and the cache may sit in buffers of
  // different backends.
  for (auto [from, to] : {std::pair{k, cross.k[l]}, std::pair{v, cross.v[l]}}) {
    ggml_backend_tensor_get(from, host.data(), 0, count * sizeof(float));
    ggml_fp32_to_fp16_row(host.data(), half.data(), static_cast<int64_t>(count));
    ggml_backend_tensor_set(to, half.data(), 0, count * sizeof(ggml_fp16_t));
  }
}

namespace {

// The decoder over n tokens attending to the first n_kv cache rows; the new keys and values
// go to the rows `rows` names.
void build_decoder(ggml_context* ctx, ggml_cgraph* gf, const core_cross_decoder& m, const core_kv_cache& kv,
                   const core_cross_kv& cross, int n, int n_past, int n_kv, ggml_tensor* position, ggml_tensor* rows,
                   ggml_tensor* mask, bool capture) {
  const int64_t hd = m.head_dim, H = m.n_heads, d = m.d_model;
  ggml_tensor* embd = core_graph_in(ctx, GGML_TYPE_I32, "embd", n);
  ggml_tensor* x = ggml_get_rows(ctx, m.embed, embd);
  if (m.embed_scale != 1.0f) x = ggml_scale(ctx, x, m.embed_scale);
  x = ggml_add(ctx, x, ggml_get_rows(ctx, m.positions, position));
  if (m.embed_norm_on) x = core_layer_norm(ctx, x, m.embed_norm, m.eps);
  ggml_set_name(x, "dec_embed_norm");
  // The scale in these parameters serves the cross-attention and the captured softmax too, which
  // keeps all of them consistent.
  const core_attn_params ap = core_mha_params(static_cast<int>(H), static_cast<int>(hd));
  // Shared by all layers; only the layer index changes inside the loop.
  core_attn_inputs in;
  in.mask = mask;
  in.k_cache = kv.k;
  in.v_cache = kv.v;
  in.n_past = n_past;
  in.n_kv = n_kv;
  in.indices = rows;
  for (size_t l = 0; l < m.layers.size(); ++l) {
    const core_cross_decoder_layer& L = m.layers[l];
    in.layer = static_cast<int>(l);
    core_attn_weights aw;
    aw.wq = L.sa_q.w;
    aw.bq = L.sa_q.b;
    aw.wk = L.sa_k.w;
    aw.bk = L.sa_k.b;
    aw.wv = L.sa_v.w;
    aw.bv = L.sa_v.b;
    aw.wo = L.sa_out.w;
    aw.bo = L.sa_out.b;
    // The norm applies to the branch only, and the residual x passes on without it.
    x = ggml_add(ctx, x, core_attn_block(ctx, gf, core_layer_norm(ctx, x, L.sa_norm, m.eps), aw, in, ap));
    if (l == 0) ggml_set_name(x, "dec_l0_self");
    // Only the queries are projected here. The keys and values come ready from the cross cache, so
    // ca_k and ca_v play no part in this graph.
    ggml_tensor* q = heads(ctx, core_linear(ctx, core_layer_norm(ctx, x, L.ca_norm, m.eps), L.ca_q), hd, H);
    // No mask: every token attends to all T frames.
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, cross.k[l], cross.v[l], nullptr, ap.attn_scale, 0.0f, 0.0f);
    // Flash attention returns each token's heads side by side, so a reshape merges them; this
    // needs d = head_dim · heads.
    x = ggml_add(ctx, x, core_linear(ctx, ggml_reshape_2d(ctx, o, d, n), L.ca_out));
    if (l == 0) ggml_set_name(x, "dec_l0_cross");
    // Flash attention does not give out its weights, so they are computed again from the same q
    // and keys. The softmax runs over the T frames, so each head's row sums to 1.
    if (capture && n == 1 && l + 1 == m.layers.size())
      core_graph_out(gf, ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, cross.k[l], q), nullptr, ap.attn_scale, 0.0f),
                     "ca_attn_w");  // [T, 1, heads]
    ggml_tensor* f = core_linear(ctx, core_layer_norm(ctx, x, L.ff_norm, m.eps), L.ff_up);
    f = m.ffn_gelu ? ggml_gelu(ctx, f) : ggml_relu(ctx, f);
    x = ggml_add(ctx, x, core_linear(ctx, f, L.ff_down));
    if (l == 0) ggml_set_name(x, "dec_l0_out");
  }
  // The head is applied to all n tokens, not just the last.
  core_graph_out(gf, core_linear(ctx, core_layer_norm(ctx, x, m.final_norm, m.eps), m.head), "logits");
}

}  // namespace

void core_cross_decoder_graph(ggml_context* ctx, ggml_cgraph* gf, const core_cross_decoder& m, const core_kv_cache& kv,
                              const core_cross_kv& cross, int n, int n_past, bool capture) {
  ggml_tensor* position = core_graph_in(ctx, GGML_TYPE_I32, "position", n);
  // A single token may see every past row and itself, so it needs no mask. With n_past = 3 and n =
  // 2 the mask is 5 wide and 2 high.
  ggml_tensor* mask = n >= 2 ? core_graph_in(ctx, GGML_TYPE_F16, "sa_mask", n_past + n, n) : nullptr;
  // rows of the cache are decoder positions
  build_decoder(ctx, gf, m, kv, cross, n, n_past, n_past + n, position, position, mask, capture);
}

void core_cross_decoder_graph_rows(ggml_context* ctx, ggml_cgraph* gf, const core_cross_decoder& m,
                                   const core_kv_cache& kv, const core_cross_kv& cross, int n, int n_rows) {
  ggml_tensor* position = core_graph_in(ctx, GGML_TYPE_I32, "position", n);
  ggml_tensor* rows = core_graph_in(ctx, GGML_TYPE_I32, "rows", n);
  // The mask is needed even for one token, because the first n_rows rows may belong to other
  // branches. If two branches share rows 0 to 3 and put their tokens at position 4 into rows 4 and
  // 5, the second token's line has to close row 4.
  ggml_tensor* mask = core_graph_in(ctx, GGML_TYPE_F16, "sa_mask", n_rows, n);
  build_decoder(ctx, gf, m, kv, cross, n, 0, n_rows, position, rows, mask, false);
}

float* core_cross_decoder_rows(core_runtime& rt, const core_cross_decoder& m, const core_kv_cache& kv,
                               const core_cross_kv& cross, const std::vector<int32_t>& ids,
                               const std::vector<int32_t>& positions, const std::vector<int32_t>& rows,
                               const std::vector<ggml_fp16_t>& mask, int n_rows, int graph_nodes) {
  const int n = static_cast<int>(ids.size());
  const int64_t vocab = m.embed->ne[1];
  // Sizes are checked before the graph is built, as the inputs are passed on as raw pointers with
  // byte counts: 3 tokens over 40 rows need 120 mask values.
  if (n < 1 || positions.size() != ids.size() || rows.size() != ids.size() ||
      mask.size() != static_cast<size_t>(n) * static_cast<size_t>(n_rows) || n_rows > kv.max_ctx ||
      cross.k.size() != m.layers.size()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "decoder rows do not fit the cache");
    return nullptr;
  }
  // An id picks a row of the embedding table, so it must lie in 0 to vocab − 1.
  for (int32_t id : ids)
    if (id < 0 || id >= vocab) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "token id %d outside the vocabulary", id);
      return nullptr;
    }
  core_graph g(rt, graph_nodes);
  core_cross_decoder_graph_rows(g.ctx, g.gf, m, kv, cross, n, n_rows);
  const size_t ints = static_cast<size_t>(n) * sizeof(int32_t);
  // The four names are those core_cross_decoder_graph_rows and build_decoder give their inputs.
  if (!core_runtime_compute(rt, g.gf,
                            {{"embd", ids.data(), ints},
                             {"position", positions.data(), ints},
                             {"rows", rows.data(), ints},
                             {"sa_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)}},
                            "decoder"))
    return nullptr;
  const ggml_tensor* logits = ggml_graph_get_tensor(g.gf, "logits");
  return core_runtime_output(rt, g.gf, "logits", static_cast<size_t>(ggml_nelements(logits)));
}

core_cross_decoder_inputs::core_cross_decoder_inputs(const int32_t* ids, int n, int n_past)
    : positions(static_cast<size_t>(n)) {
  // Three tokens after 5 past ones get positions 5, 6 and 7.
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = n_past + i;
  // The list holds pointers, not copies: ids must stay alive until the run is over, and positions
  // must not be resized after this.
  list = {{"embd", ids, static_cast<size_t>(n) * sizeof(int32_t)},
          {"position", positions.data(), positions.size() * sizeof(int32_t)}};
  // The same condition as in core_cross_decoder_graph, which has a "sa_mask" input only from two
  // tokens on.
  if (n >= 2) {
    mask = core_causal_mask(n_past, n);
    list.push_back({"sa_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)});
  }
}

void core_cross_decoder_take_capture(ggml_cgraph* gf, int& T, int& heads, std::vector<std::vector<float>>& rows) {
  ggml_tensor* a = ggml_graph_get_tensor(gf, "ca_attn_w");
  // Graphs built without capture or for several tokens have no such tensor; T and heads then keep
  // their values.
  if (a == nullptr) return;
  T = static_cast<int>(a->ne[0]);
  heads = static_cast<int>(a->ne[2]);
  // Stored head after head: frame t of head h is at h · T + t.
  std::vector<float> row(static_cast<size_t>(ggml_nelements(a)));
  ggml_backend_tensor_get(a, row.data(), 0, row.size() * sizeof(float));
  rows.push_back(std::move(row));
}
