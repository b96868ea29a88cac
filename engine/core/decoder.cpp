/*
 * Builds and runs a pre-norm transformer decoder on ggml, from named weights to embeddings, layers
 * and logits. The cached path builds one graph a step, for several tokens of one sequence or one
 * token each of several, and moves a cache's n_past only once logits are in hand. The cacheless
 * path runs a whole sequence layer by layer in blocks of rows, over the caller's own buffer. Both
 * share the head splitting, feed-forward and norm helpers. Names given to tensors while building
 * are the keys by which data is bound and results are read, so the two sides must match.
 */
#include "engine/core/decoder.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"

namespace {

// The embedding graph is one input and one row lookup, so a small fixed budget of nodes covers it.
constexpr int kEmbedNodes = 64;

// Divides each row by its root mean square, with eps keeping an all-zero row from dividing by
// zero, then multiplies by w, whose one row of values is broadcast over all rows of x.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// The name is what the input lists of the compute calls refer to, and the flag tells ggml's graph
// allocator that the data comes from outside the graph.
ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

// SiLU of the gate times the up projection as one operation: the same two roundings as
// SiLU then the product, one meeting of a step's threads fewer a layer
ggml_tensor* core_ffn_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down) {
  return ggml_mul_mat(ctx, down, ggml_swiglu_split(ctx, ggml_mul_mat(ctx, gate, x), ggml_mul_mat(ctx, up, x)));
}

// One product gives gate and up side by side in each row: with 8 outputs h is 4, the gate is
// values 0 to 3 and the up projection values 4 to 7. The two views keep the full row stride, so
// nothing is copied; gate_up must therefore hold the gate's rows first.
ggml_tensor* core_ffn_swiglu_fused(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate_up, ggml_tensor* down) {
  ggml_tensor* f = ggml_mul_mat(ctx, gate_up, x);
  const int64_t h = f->ne[0] / 2;
  ggml_tensor* a = ggml_view_2d(ctx, f, h, f->ne[1], f->nb[1], 0);
  ggml_tensor* b = ggml_view_2d(ctx, f, h, f->ne[1], f->nb[1], static_cast<size_t>(h) * f->nb[0]);
  return ggml_mul_mat(ctx, down, ggml_swiglu_split(ctx, a, b));
}

// Fills m in place. On false some tensors may be set and others not, and d_model and n_vocab_out
// are not written, so m must not be run. Matrix shapes read {inputs, outputs}, ggml's order, which
// is why the output projection is {Q, D} while the queries are {D, Q}.
bool core_decoder_lookup(core_tensor_lookup& look, core_decoder_model& m, uint32_t n_layers, int64_t d_model,
                         int64_t n_head, int64_t n_head_kv, int64_t head_dim, bool qk_norms, int64_t n_vocab,
                         const core_decoder_names& names) {
  const int64_t D = d_model, Q = n_head * head_dim, KV = n_head_kv * head_dim;
  m.token_embd = look.get(names.token_embd, core_types_matrix, {D, -1});
  m.output_norm = look.get(names.output_norm, core_types_f32, {D});
  // a zero-row output matrix gives no logits to read: refused by the shape rule
  m.output = look.get(names.output, core_types_matrix, {D, n_vocab});
  if (!look.ok) return false;
  // Prefix and part are joined before formatting, so the layer index goes wherever the joined text
  // has its format specifier.
  auto name = [&](uint32_t i, const char* part) {
    return core_gguf_format_name((std::string(names.layer) + part).c_str(), i);
  };
  // The feed-forward width is no argument: it is read from layer 0's gate and then asked of gate,
  // up and down in every layer. Without that gate it stays -1, and the loop's own lookup of the
  // same name decides.
  const ggml_tensor* gate0 = core_gguf_try_tensor(look.tensors, name(0, names.ffn_gate).c_str());
  const int64_t ff = gate0 ? gate0->ne[1] : -1;
  m.layers.assign(n_layers, core_decoder_layer{});
  for (uint32_t i = 0; i < n_layers; ++i) {
    core_decoder_layer& L = m.layers[i];
    L.attn_norm = look.get(name(i, names.attn_norm), core_types_f32, {D});
    L.attn.wq = look.get(name(i, names.attn_q), core_types_matrix, {D, Q});
    L.attn.wk = look.get(name(i, names.attn_k), core_types_matrix, {D, KV});
    L.attn.wv = look.get(name(i, names.attn_v), core_types_matrix, {D, KV});
    L.attn.wo = look.get(name(i, names.attn_output), core_types_matrix, {Q, D});
    if (qk_norms) {
      L.attn.q_norm = look.get(name(i, "attn_q_norm.weight"), core_types_f32, {head_dim});
      L.attn.k_norm = look.get(name(i, "attn_k_norm.weight"), core_types_f32, {head_dim});
    }
    L.ffn_norm = look.get(name(i, names.ffn_norm), core_types_f32, {D});
    L.gate = look.get(name(i, names.ffn_gate), core_types_matrix, {D, ff});
    L.up = look.get(name(i, names.ffn_up), core_types_matrix, {D, ff});
    L.down = look.get(name(i, names.ffn_down), core_types_matrix, {ff, D});
    if (!look.ok) return false;  // one missing layer says enough
  }
  m.d_model = static_cast<int>(D);
  // Taken from the tensor found, not from the argument, since this count later sizes the logits
  // that are read back. The check of look.ok above comes first because output is dereferenced
  // here.
  m.n_vocab_out = static_cast<int>(m.output->ne[1]);
  return true;
}

// One row for each new token and one column for each cached or new position, all closed at first
// and then opened up to the token itself. Half floats match the F16 causal_mask input that
// core_decoder_build makes.
std::vector<ggml_fp16_t> core_causal_mask(int n_past, int n_tokens, int window) {
  const auto cols = static_cast<size_t>(n_past) + static_cast<size_t>(n_tokens);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(cols * static_cast<size_t>(n_tokens), closed);
  for (int j = 0; j < n_tokens; ++j) {
    ggml_fp16_t* row = mask.data() + static_cast<size_t>(j) * cols;
    // With n_past 2, 3 tokens and no window, the rows open columns 0-2, 0-3 and 0-4. With a window
    // of 2 the last row starts at 2 + 2 - 2 + 1 = 3 and opens only 3 and 4. The clamp to 0 covers
    // early tokens, whose window would reach before the start.
    const int64_t first = window > 0 ? std::max<int64_t>(0, int64_t{n_past} + j - window + 1) : 0;
    for (auto c = static_cast<size_t>(first); c <= static_cast<size_t>(n_past + j); ++c) row[c] = open;
  }
  return mask;
}

namespace {

// The rotated queries, keys and values of x by head ([head_dim, n, heads] each); a part not
// asked for is left null unless the projections are fused, where one product gives all three.
struct heads_qkv {
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
};

// Positions must have one entry for each row of x. The flags let a caller build the queries of a
// few rows apart from the keys and values of all rows.
heads_qkv by_heads(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                   const core_attn_params& p, bool queries, bool keys) {
  const int64_t n = x->ne[1];
  // with a fused weight, one product whose rows are the queries, keys and values in turn
  ggml_tensor* qkv = w.wqkv ? ggml_mul_mat(ctx, w.wqkv, x) : nullptr;
  // Splits a projection into heads. For the fused product, row is where the part starts within
  // each output row: with 8 query heads, 2 key heads and a head_dim of 64, queries start at 0,
  // keys at 512 and values at 640.
  auto heads = [&](ggml_tensor* weight, int64_t count, int64_t row) {
    if (qkv == nullptr) return ggml_reshape_3d(ctx, ggml_mul_mat(ctx, weight, x), p.head_dim, count, n);
    const int64_t width = count * p.head_dim;
    ggml_tensor* part = ggml_view_2d(ctx, qkv, width, n, qkv->nb[1], static_cast<size_t>(row) * qkv->nb[0]);
    // A part of the fused rows is not contiguous, since each row's stride skips over the other two
    // parts; ggml_reshape_3d needs contiguous data, hence the copy.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, part), p.head_dim, count, n);
  };
  // Rope takes positions along the third dimension, so it has to run while the layout is still
  // [head_dim, heads, n], before by_head swaps the last two. An n_rot of zero or less means the
  // whole head is rotated.
  auto rotate = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, p.rope_freq_factors, p.n_rot > 0 ? p.n_rot : p.head_dim,
                         static_cast<int>(p.rope_mode), p.rope_n_ctx_orig, p.rope_freq_base, 1.0f, 0.0f, 1.0f,
                         p.rope_beta_fast, p.rope_beta_slow);
  };
  auto by_head = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };
  const int64_t q_width = int64_t{p.n_head} * p.head_dim, kv_width = int64_t{p.n_head_kv} * p.head_dim;
  heads_qkv out;
  if (queries) out.q = by_head(rotate(heads(w.wq, p.n_head, 0)));
  if (keys) {
    out.k = by_head(rotate(heads(w.wk, p.n_head_kv, q_width)));
    // Values are not rotated: position enters only through the match of queries with keys.
    out.v = by_head(heads(w.wv, p.n_head_kv, q_width + kv_width));
  }
  return out;
}

// Attention of the queries over the keys and values, back through the output projection.
ggml_tensor* attend(ggml_context* ctx, const heads_qkv& h, const core_attn_weights& w, const core_attn_params& p) {
  // With no mask each query attends to every key it is given, later rows included. ggml returns
  // the result as [head_dim, heads, rows], so the heads can be joined by a plain reshape without
  // permuting back.
  ggml_tensor* o = ggml_flash_attn_ext(ctx, h.q, h.k, h.v, nullptr, p.attn_scale, 0.0f, 0.0f);
  return ggml_mul_mat(ctx, w.wo, ggml_reshape_2d(ctx, o, int64_t{p.head_dim} * p.n_head, h.q->ne[1]));
}

}  // namespace

ggml_tensor* core_attn_nocache(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                               const core_attn_params& p) {
  return attend(ctx, by_heads(ctx, x, w, positions, p, true, true), w, p);
}

core_attn_kv core_attn_nocache_keys(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w,
                                    ggml_tensor* positions, const core_attn_params& p) {
  const heads_qkv h = by_heads(ctx, x, w, positions, p, false, true);
  return {h.k, h.v};
}

// Here x supplies queries only and may hold fewer rows than `all`; the result has one row for each
// row of x. The positions must be those of x's rows in the whole sequence, and w and p those used
// for the keys, or the rotations would not line up.
ggml_tensor* core_attn_nocache_rows(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w,
                                    ggml_tensor* positions, const core_attn_params& p, const core_attn_kv& all) {
  heads_qkv h = by_heads(ctx, x, w, positions, p, true, false);
  h.k = all.k;
  h.v = all.v;
  return attend(ctx, h, w, p);
}

// Each layer adds attention over the normed rows to its input, then the feed-forward of the normed
// sum. The output norm is left to the caller. With a null kv the layers attend without a cache,
// and mask and n_past have no effect.
ggml_tensor* core_decoder_layers(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const core_decoder_model& model,
                                 const core_kv_cache* kv, ggml_tensor* positions, ggml_tensor* mask, int n_past,
                                 ggml_tensor* ffn_scales, const core_decoder_run* run) {
  if (model.embed_scale != 1.0f) {
    x = ggml_scale(ctx, x, model.embed_scale);
    ggml_set_name(x, "emb_scaled");
  }
  auto residual = [&](ggml_tensor* r, ggml_tensor* y) {
    return ggml_add(ctx, r, model.residual_scale != 1.0f ? ggml_scale(ctx, y, model.residual_scale) : y);
  };
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const core_decoder_layer& L = model.layers[i];
    ggml_tensor* h = rms(ctx, x, L.attn_norm, model.rms_eps);
    ggml_tensor* a;
    if (kv) {
      core_attn_inputs in;
      in.positions = positions;
      in.mask = mask;
      in.k_cache = kv->k;
      in.v_cache = kv->v;
      in.layer = static_cast<int>(i);
      in.n_past = n_past;
      if (run) {
        in.n_kv = run->n_kv;
        if (run->rows_at_positions) in.indices = positions;
      }
      // Columns take precedence: each row then attends over its own cache, and the shared cache,
      // mask and n_past gathered in `in` go unused.
      a = run && run->columns
              ? core_attn_block_columns(ctx, gf, h, L.attn, positions, run->columns, static_cast<int>(i), model.attn)
              : core_attn_block(ctx, gf, h, L.attn, in, model.attn);
    } else {
      a = core_attn_nocache(ctx, h, L.attn, positions, model.attn);
    }
    x = residual(x, a);
    h = rms(ctx, x, L.ffn_norm, model.rms_eps);
    // ffn_scales holds one row of factors for each layer, so stepping i strides picks this
    // layer's. They multiply the normed rows, leaving the residual path itself unscaled.
    if (ffn_scales) h = ggml_mul(ctx, h, ggml_view_1d(ctx, ffn_scales, ffn_scales->ne[0], i * ffn_scales->nb[1]));
    x = residual(x, L.gate_up ? core_ffn_swiglu_fused(ctx, h, L.gate_up, L.down)
                              : core_ffn_swiglu(ctx, h, L.gate, L.up, L.down));
    // The hook sees the rows after both residuals of layer i and before any output norm.
    if (run && run->on_layer) run->on_layer(ctx, gf, i, x);
  }
  return x;
}

namespace {

// Rows of the one-pass stack a graph takes: a multiple of the CPU attention's query tile (64
// rows), and the last block takes the rest, so no block is shorter than a tile and every
// query row is taken by the path one graph over all rows takes it by.
constexpr int kFullBlockRows = 256;
// Budget for one graph, which covers a single layer and a single block of rows, so it does not
// grow with the depth of the model.
constexpr int kFullBlockNodes = 256;

}  // namespace

// Overwrites x, n rows of d_model values, with the final normed rows. Attention has no mask, so
// every row sees the whole sequence. On false, x may already be scaled or partly written over, so
// it cannot be passed in again as the original embeddings. Only one layer's keys and values are
// held at a time.
bool core_decoder_full_pass(core_runtime& rt, const core_decoder_model& m, float* x, int n) {
  if (x == nullptr || n < 1 || m.layers.empty()) return false;
  const core_attn_params& p = m.attn;
  const auto d = static_cast<size_t>(m.d_model), rows_all = static_cast<size_t>(n);
  // the input scale on the host: one rounding of each value, as ggml_scale makes it
  if (m.embed_scale != 1.0f)
    for (size_t i = 0; i < rows_all * d; ++i) x[i] *= m.embed_scale;
  std::vector<int32_t> positions(rows_all);
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
  core_rows_kv kv;  // one layer's keys and values of every row at a time
  if (!kv.alloc(rt, p.head_dim, n, p.n_head_kv)) return false;
  // blocks of kFullBlockRows rows, the last taking the rest (so none is shorter than a tile)
  const int blocks = std::max(1, n / kFullBlockRows);
  // With n 700 there are 700 / 256 = 2 blocks: rows 0-255, then the remaining 444 from 256 on.
  // With n 100 the count is raised to one block of 100.
  auto block = [&](int b, int& first, int& rows) {
    first = b * kFullBlockRows;
    rows = b + 1 < blocks ? kFullBlockRows : n - first;
  };
  auto residual = [&](ggml_context* ctx, ggml_tensor* r, ggml_tensor* y) {
    return ggml_add(ctx, r, m.residual_scale != 1.0f ? ggml_scale(ctx, y, m.residual_scale) : y);
  };
  for (size_t i = 0; i < m.layers.size(); ++i) {
    const core_decoder_layer& L = m.layers[i];
    const bool last = i + 1 == m.layers.size();
    for (int b = 0; b < blocks; ++b) {  // the layer's keys and values of every row first
      int first = 0, rows = 0;
      block(b, first, rows);
      core_graph g(rt, kFullBlockNodes);
      ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "rows", m.d_model, rows);
      ggml_tensor* pos = core_graph_in(g.ctx, GGML_TYPE_I32, "positions", rows);
      const heads_qkv h = by_heads(g.ctx, rms(g.ctx, in, L.attn_norm, m.rms_eps), L.attn, pos, p, false, true);
      kv.store(g.ctx, g.gf, h.k, h.v, first);
      const size_t at = static_cast<size_t>(first);
      if (!core_runtime_compute(rt, g.gf,
                                {{"rows", x + at * d, static_cast<size_t>(rows) * d * sizeof(float)},
                                 {"positions", positions.data() + at, static_cast<size_t>(rows) * sizeof(int32_t)}},
                                "full pass keys"))
        return false;
    }
    // This has to be a second loop: keys of later rows must come from the layer's input, and this
    // loop replaces that input block by block. A block reads and writes just its own rows, so the
    // blocks after it still find theirs untouched.
    for (int b = 0; b < blocks; ++b) {  // then each block's queries over all of them
      int first = 0, rows = 0;
      block(b, first, rows);
      core_graph g(rt, kFullBlockNodes);
      ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "rows", m.d_model, rows);
      ggml_tensor* pos = core_graph_in(g.ctx, GGML_TYPE_I32, "positions", rows);
      heads_qkv h = by_heads(g.ctx, rms(g.ctx, in, L.attn_norm, m.rms_eps), L.attn, pos, p, true, false);
      h.k = kv.k;
      h.v = kv.v;
      ggml_tensor* y = residual(g.ctx, in, attend(g.ctx, h, L.attn, p));
      ggml_tensor* f = rms(g.ctx, y, L.ffn_norm, m.rms_eps);
      y = residual(g.ctx, y, L.gate_up ? core_ffn_swiglu_fused(g.ctx, f, L.gate_up, L.down)
                                       : core_ffn_swiglu(g.ctx, f, L.gate, L.up, L.down));
      // The output norm joins the last layer's graph, so its rows need no further pass over the
      // buffer.
      if (last) y = rms(g.ctx, y, m.output_norm, m.rms_eps);
      core_graph_out(g.gf, y, "rows_out");
      const size_t at = static_cast<size_t>(first), bytes = static_cast<size_t>(rows) * d * sizeof(float);
      if (!core_runtime_compute(rt, g.gf,
                                {{"rows", x + at * d, bytes},
                                 {"positions", positions.data() + at, static_cast<size_t>(rows) * sizeof(int32_t)}},
                                "full pass rows"))
        return false;
      // the keys of this layer are all taken, so the rows are written over in place
      ggml_backend_tensor_get(y, x + at * d, 0, bytes);
    }
  }
  return true;
}

// Returns n rows of d_model values, or null on failure. The embedding scale is not applied here;
// the layers or the full pass apply it, so a caller must not do so as well.
float* core_decoder_embed(core_runtime& rt, const core_decoder_model& model, const int32_t* ids, int n) {
  if (ids == nullptr || n <= 0) return nullptr;
  const int64_t rows = model.token_embd->ne[1];
  for (int i = 0; i < n; ++i) {
    // ggml's CPU row lookup asserts on a bad index and would end the process, so ids are checked
    // first. A table of 1000 rows takes 0 to 999.
    if (ids[i] < 0 || ids[i] >= rows) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "token id %d is outside the embedding table of %lld rows", ids[i],
                     static_cast<long long>(rows));
      return nullptr;
    }
  }
  core_graph g(rt, kEmbedNodes);
  ggml_tensor* in = input(ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, n), "input_ids");
  ggml_tensor* out = ggml_get_rows(g.ctx, model.token_embd, in);
  ggml_set_name(out, "embeds");
  ggml_set_output(out);
  ggml_build_forward_expand(g.gf, out);
  if (!core_runtime_compute(rt, g.gf, {{"input_ids", ids, static_cast<size_t>(n) * sizeof(int32_t)}}, "embed"))
    return nullptr;
  return core_runtime_output(rt, g.gf, "embeds", static_cast<size_t>(n) * static_cast<size_t>(model.d_model));
}

// The caller must bind inputs_embeds and positions, causal_mask only when mask_cols is above 0,
// and ada_scales only when the model has ffn_scales. The mask's width has to equal the number of
// positions its rows cover.
ggml_tensor* core_decoder_build(ggml_context* ctx, ggml_cgraph* gf, const core_decoder_model& model,
                                const core_kv_cache& kv, int n_tokens, int n_past, int mask_cols,
                                const core_decoder_run* run) {
  ggml_tensor* x = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, model.d_model, n_tokens), "inputs_embeds");
  ggml_tensor* pos = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "positions");
  ggml_tensor* m = nullptr;
  if (mask_cols > 0) m = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, mask_cols, n_tokens), "causal_mask");
  const bool scaled = !model.ffn_scales.empty();
  ggml_tensor* scales =
      scaled ? input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, model.d_model, static_cast<int64_t>(model.layers.size())),
                     "ada_scales")
             : nullptr;
  x = core_decoder_layers(ctx, gf, x, model, &kv, pos, m, n_past, scales, run);
  x = rms(ctx, x, model.output_norm, model.rms_eps);
  // Called before the cut to the last row, so the hook gets the normed state of every token.
  if (run && run->on_final) run->on_final(ctx, gf, x);
  const bool every_row = run && run->columns;
  // Only the last token's logits are wanted in a plain step, so cutting first spares the output
  // product all other rows: of 5 tokens, the row at 4 strides is kept. With columns each row is a
  // different sequence, so all stay.
  if (n_tokens >= 2 && !every_row)
    x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n_tokens - 1) * x->nb[1]);
  ggml_tensor* logits = ggml_mul_mat(ctx, model.output, x);
  if (model.logit_scale != 1.0f) logits = ggml_scale(ctx, logits, model.logit_scale);
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  return logits;
}

// Runs n_tokens new tokens starting at n_past and returns the logits of the last one. n_past comes
// from the caller rather than from kv, and the fit check precedes any graph work. With n_past 10
// and 3 tokens the positions are 10, 11, 12 and the mask is 3 rows of 13.
float* core_decoder_step(core_runtime& rt, const core_decoder_model& model, core_kv_cache& kv, const float* embeds,
                         int n_tokens, int n_past, const core_decoder_run* run) {
  if (embeds == nullptr || n_tokens <= 0) return nullptr;
  if (!core_kv_cache_fits(kv, rt.tag, n_past, n_tokens)) return nullptr;
  std::vector<int32_t> positions(static_cast<size_t>(n_tokens));
  for (int i = 0; i < n_tokens; ++i) positions[static_cast<size_t>(i)] = n_past + i;
  const std::vector<ggml_fp16_t> mask =
      n_tokens >= 2 ? core_causal_mask(n_past, n_tokens, model.sliding_window) : std::vector<ggml_fp16_t>{};

  core_graph g(rt, rt.graph_nodes);
  core_decoder_build(g.ctx, g.gf, model, kv, n_tokens, n_past, n_tokens >= 2 ? n_past + n_tokens : 0, run);

  // The entries hold pointers, not copies made here, so positions and mask must outlive the
  // compute call.
  std::vector<core_graph_input> inputs = {
      {"inputs_embeds", embeds, static_cast<size_t>(n_tokens) * static_cast<size_t>(model.d_model) * sizeof(float)},
      {"positions", positions.data(), positions.size() * sizeof(int32_t)}};
  if (n_tokens >= 2) inputs.push_back({"causal_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)});
  if (!model.ffn_scales.empty())
    inputs.push_back({"ada_scales", model.ffn_scales.data(), model.ffn_scales.size() * sizeof(float)});
  if (!core_runtime_compute(rt, g.gf, inputs, "llm_kv")) return nullptr;
  if (run && run->on_computed) run->on_computed(rt, g.gf);
  float* out = core_runtime_output(rt, g.gf, "logits", static_cast<size_t>(model.n_vocab_out));
  // The count is set from the argument, not added to, and only when logits came back; a failed
  // step leaves it as it was.
  if (out) kv.n_past = n_past + n_tokens;
  return out;
}

// Steps several independent sequences by one token each in a single graph, one row for each.
// Sequences of different lengths can share it: with pasts of 7 and 30, rows 0 and 1 get positions
// 7 and 30 and attend to their own caches, so no mask is needed.
bool core_decoder_step_columns(core_runtime& rt, const core_decoder_model& model,
                               std::vector<core_decoder_column>& columns) {
  const int n = static_cast<int>(columns.size());
  if (n < 1) return false;
  const auto d = static_cast<size_t>(model.d_model);
  std::vector<float> embeds(static_cast<size_t>(n) * d);
  std::vector<int32_t> positions(static_cast<size_t>(n));
  std::vector<core_attn_column> caches(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    const core_decoder_column& col = columns[static_cast<size_t>(c)];
    std::memcpy(embeds.data() + static_cast<size_t>(c) * d, col.embeds, d * sizeof(float));
    positions[static_cast<size_t>(c)] = col.n_past;
    caches[static_cast<size_t>(c)] = {col.kv->k, col.kv->v, col.n_past};
  }
  core_decoder_run run;
  run.columns = caches.data();
  core_graph g(rt, rt.graph_nodes);
  // The first column's cache only selects the cached branch of the layers; the attention itself
  // reads run.columns, so the zero n_past is not used either.
  ggml_tensor* logits = core_decoder_build(g.ctx, g.gf, model, *columns[0].kv, n, 0, 0, &run);
  std::vector<core_graph_input> inputs = {{"inputs_embeds", embeds.data(), embeds.size() * sizeof(float)},
                                          {"positions", positions.data(), positions.size() * sizeof(int32_t)}};
  if (!model.ffn_scales.empty())
    inputs.push_back({"ada_scales", model.ffn_scales.data(), model.ffn_scales.size() * sizeof(float)});
  if (!core_runtime_compute(rt, g.gf, inputs, "llm_kv")) return false;
  const size_t row = static_cast<size_t>(model.n_vocab_out) * sizeof(float);
  for (int c = 0; c < n; ++c) {
    core_decoder_column& col = columns[static_cast<size_t>(c)];
    // Each column gets its own malloc'd logits, to be released with free. If an allocation fails,
    // that column has null logits and an unmoved n_past while the others go on and the call still
    // returns true, so callers have to look at each column.
    col.logits = static_cast<float*>(std::malloc(row));
    if (col.logits == nullptr) continue;
    ggml_backend_tensor_get(logits, col.logits, static_cast<size_t>(c) * logits->nb[1], row);
    col.kv->n_past = col.n_past + 1;
  }
  return true;
}

// True only when the main backend is a CPU with AVX2, FMA and F16C, and every matrix the layers
// would multiply by passes the test below. One weight of another type is enough for false.
bool core_decoder_columns_exact(const core_runtime& rt, const core_decoder_model& model) {
  if (rt.main == nullptr || !ggml_backend_is_cpu(rt.main)) return false;
  if (!ggml_cpu_has_avx2() || !ggml_cpu_has_fma() || !ggml_cpu_has_f16c()) return false;
  constexpr int64_t kMostBlocks = 512;  // the exact product's limit on a row's q8_0 blocks
  // A null weight passes, as the unused half of a fused or split pair is given as null. A non-null
  // extra marks a tensor the CPU backend has repacked. A q8_0 block holds 32 values, so 512 blocks
  // allow rows of up to 16384.
  auto exact = [&](const ggml_tensor* w) {
    return w == nullptr || (w->type == GGML_TYPE_Q8_0 && w->extra == nullptr && w->ne[2] == 1 && w->ne[3] == 1 &&
                            w->ne[0] / ggml_blck_size(w->type) <= kMostBlocks);
  };
  if (model.output == nullptr || !exact(model.output)) return false;
  for (const core_decoder_layer& L : model.layers) {
    const core_attn_weights& a = L.attn;
    const bool fused = a.wqkv != nullptr;
    // Only the weights in use are tested: with wqkv set, the separate three no longer matter, and
    // likewise gate and up once gate_up is set.
    for (const ggml_tensor* w : {fused ? a.wqkv : a.wq, fused ? nullptr : a.wk, fused ? nullptr : a.wv, a.wo})
      if (!exact(w)) return false;
    for (const ggml_tensor* w : {L.gate_up ? L.gate_up : L.gate, L.gate_up ? nullptr : L.up, L.down})
      if (!exact(w)) return false;
  }
  return true;
}

int core_decoder_columns_nodes(const core_decoder_model& model) {
  // per layer and column: the views of its heads, the cache writes and reads, its attention
  // and the join of the outputs, with room to spare
  constexpr int kPerColumn = 32;
  // Sized for the most columns allowed, not the number in a given step. If that were 4, a model of
  // 24 layers would get 32 * 4 * 24 = 3072 nodes.
  return kPerColumn * core_decoder_columns_most * static_cast<int>(model.layers.size());
}

// Stacks each layer's query, key and value matrices into one, so a single product gives all three.
// A ggml matrix stores one output a row, and rows are encoded independently, so joining the bytes
// also works for quantized types. On false the model keeps its separate weights. fused must be
// empty on entry, since its fields are overwritten, and must outlive the model's use of it.
bool core_fuse_qkv(core_fused_qkv& fused, const core_runtime& rt, core_decoder_model& model, int verbosity,
                   const char* what) {
  if (model.layers.empty() || !model.layers[0].attn.wq || !model.layers[0].attn.wk) return false;
  const ggml_tensor* q0 = model.layers[0].attn.wq;
  const ggml_tensor* k0 = model.layers[0].attn.wk;
  for (const core_decoder_layer& L : model.layers) {
    const core_attn_weights& a = L.attn;
    // plain matrices only: the fused rows are the three tensors' bytes one after another
    for (const ggml_tensor* t : {a.wq, a.wk, a.wv})
      if (!t || t->type != q0->type || t->ne[0] != q0->ne[0] || t->ne[2] != 1 || t->ne[3] != 1 ||
          !ggml_is_contiguous(t))
        return false;
    if (a.wq->ne[1] != q0->ne[1] || a.wk->ne[1] != k0->ne[1] || a.wv->ne[1] != k0->ne[1]) return false;
  }
  const int64_t q_out = q0->ne[1], kv_out = k0->ne[1];
  // the query and key norms side by side, where every layer has both on whole heads
  const ggml_tensor* qn0 = model.layers[0].attn.q_norm;
  // Norms are fused only if all layers have both, at one head's width that divides both outputs
  // evenly. The null test comes first, and its short circuit also guards the reads of qn0 in the
  // loop.
  bool qk_norms = qn0 != nullptr && q_out % qn0->ne[0] == 0 && kv_out % qn0->ne[0] == 0;
  for (const core_decoder_layer& L : model.layers)
    for (const ggml_tensor* t : {L.attn.q_norm, L.attn.k_norm})
      qk_norms = qk_norms && t && t->type == GGML_TYPE_F32 && ggml_nelements(t) == qn0->ne[0];
  const int64_t hd = qk_norms ? qn0->ne[0] : 0;
  // The context holds descriptions only, at most two tensors a layer; with no_alloc set, their
  // data goes into the backend buffer allocated below.
  ggml_init_params ip{2 * model.layers.size() * ggml_tensor_overhead() + 256, nullptr, true};
  fused.ctx = ggml_init(ip);
  std::vector<ggml_tensor*> tensors, norms;
  for (size_t i = 0; i < model.layers.size(); ++i) {
    tensors.push_back(ggml_new_tensor_2d(fused.ctx, q0->type, q0->ne[0], q_out + 2 * kv_out));
    if (qk_norms) norms.push_back(ggml_new_tensor_2d(fused.ctx, GGML_TYPE_F32, hd, (q_out + kv_out) / hd));
  }
  fused.buffer = ggml_backend_alloc_ctx_tensors_from_buft(fused.ctx, ggml_backend_get_default_buffer_type(rt.main));
  if (fused.buffer == nullptr) {
    core_fused_qkv_free(fused);
    return false;
  }
  // Advised before the copies below write to the buffer.
  core_buffer_advise_huge_pages(fused.buffer);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < model.layers.size(); ++i) {
    core_attn_weights& a = model.layers[i].attn;
    const size_t nq = ggml_nbytes(a.wq), nk = ggml_nbytes(a.wk);
    if (ggml_nbytes(a.wv) != nk || ggml_nbytes(tensors[i]) != nq + 2 * nk) {
      // Earlier layers already point into the buffer about to be freed, so their pointers are
      // cleared first and they fall back to the separate weights.
      for (size_t j = 0; j < i; ++j) model.layers[j].attn.wqkv = model.layers[j].attn.qk_norm = nullptr;
      core_fused_qkv_free(fused);
      return false;
    }
    bytes.resize(nq + 2 * nk);
    // The order of queries, keys, values is fixed by the row offsets by_heads uses. Going through
    // host bytes lets source and target sit in different backend buffers.
    ggml_backend_tensor_get(a.wq, bytes.data(), 0, nq);
    ggml_backend_tensor_get(a.wk, bytes.data() + nq, 0, nk);
    ggml_backend_tensor_get(a.wv, bytes.data() + nq + nk, 0, nk);
    ggml_backend_tensor_set(tensors[i], bytes.data(), 0, bytes.size());
    a.wqkv = tensors[i];
    if (qk_norms) {
      std::vector<float> q(static_cast<size_t>(hd)), k(q.size()), both;
      ggml_backend_tensor_get(a.q_norm, q.data(), 0, q.size() * sizeof(float));
      ggml_backend_tensor_get(a.k_norm, k.data(), 0, k.size() * sizeof(float));
      // The norm is repeated for each head: outputs of 512 and 128 with a width of 64 give 8
      // copies of the query norm, then 2 of the key norm, in the same order as the fused rows.
      for (int64_t h = 0; h < (q_out + kv_out) / hd; ++h)
        both.insert(both.end(), h < q_out / hd ? q.begin() : k.begin(), h < q_out / hd ? q.end() : k.end());
      ggml_backend_tensor_set(norms[i], both.data(), 0, both.size() * sizeof(float));
      a.qk_norm = norms[i];
    }
  }
  if (verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, rt.tag, "fused QKV for %zu %s layers (%d+%d+%d→%d, type=%s)",
                   model.layers.size(), what, static_cast<int>(q_out), static_cast<int>(kv_out),
                   static_cast<int>(kv_out), static_cast<int>(q_out + 2 * kv_out), ggml_type_name(q0->type));
  }
  return true;
}

// Works on a partly filled or empty value, and the reset makes a second call harmless. The model's
// wqkv and qk_norm pointers are not cleared here, so the model must not be run with them
// afterwards.
void core_fused_qkv_free(core_fused_qkv& fused) {
  if (fused.buffer) ggml_backend_buffer_free(fused.buffer);
  if (fused.ctx) ggml_free(fused.ctx);
  fused = core_fused_qkv{};
}
