// gemma4-e2b decoder: token embeddings, the key/value cache (a second one for full layers
// of a wider head) and one forward pass of sliding and full layers, per-layer token
// embeddings, layers that read an earlier layer's cache, GELU-gated feed-forward and the
// soft-capped output of the tied embedding.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/decoder.h"
#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"

namespace {

// Divides x by its root mean square along the first dimension, then multiplies by the weight w. A
// null w still normalises, which is why build_llm_graph tests optional norms such as post_attn
// before calling: there, an absent tensor has to mean no normalisation at all.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  x = ggml_rms_norm(ctx, x, eps);
  return w ? ggml_mul(ctx, x, w) : x;
}

// A layer with a donor: its own queries over the donor's cached keys and values.
ggml_tensor* shared_attention(ggml_context* ctx, ggml_tensor* a, const gemma4_e2b_llm_layer& L,
                              const core_kv_cache& cache, int donor, ggml_tensor* positions, ggml_tensor* mask,
                              int64_t n_kv, const core_attn_params& p) {
  // a holds one row per new token, so n is the token count, and the projected queries are split
  // into p.n_head heads of p.head_dim values. That head size has to match the donor's cached keys,
  // which are read here and not written.
  const int64_t n = a->ne[1];
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.attn.wq, a), p.head_dim, p.n_head, n);
  if (L.attn.q_norm) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.norm_eps), L.attn.q_norm);
  // A rotary width below 1 falls back to the whole head.
  q = ggml_rope_ext(ctx, q, positions, nullptr, p.n_rot >= 1 ? p.n_rot : p.head_dim, static_cast<int>(p.rope_mode),
                    p.rope_n_ctx_orig, p.rope_freq_base, 1.0f, 0.0f, 1.0f, p.rope_beta_fast, p.rope_beta_slow);
  ggml_tensor* o = core_attn_cached(ctx, q, cache.k, cache.v, donor, n_kv, mask, p, nullptr);
  return ggml_mul_mat(ctx, L.attn.wo, ggml_reshape_2d(ctx, o, int64_t{p.head_dim} * p.n_head, n));
}

// n counts the new tokens and n_past those already cached; the logits belong to the last new token
// alone. Which inputs exist depends on n and on embed_ple, and gemma4_e2b_llm_step has to supply
// the same set under the same names.
ggml_tensor* build_llm_graph(gemma4_e2b_context* c, ggml_context* ctx, ggml_cgraph* gf, int n_past, int n) {
  const gemma4_e2b_hparams& h = c->hp;
  const float eps = h.eps;
  const int64_t nl = h.layers, P = kGemmaPleWidth;
  ggml_tensor* x = core_graph_in(ctx, GGML_TYPE_F32, "inputs_embeds", h.hidden, n);
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_I32, "positions", n);
  // A lone token may attend to everything cached and to itself, so n = 1 needs no mask.
  ggml_tensor* mask = n > 1 ? core_graph_in(ctx, GGML_TYPE_F16, "causal_mask", n_past + n, n) : nullptr;
  ggml_tensor* ple = nullptr;
  if (c->embed_ple) {
    ggml_tensor* ids = core_graph_in(ctx, GGML_TYPE_I32, "ple_ids", n);
    // One row of embed_ple holds the values of every layer, and the reshape splits it into P
    // values per layer and token: with 35 layers, 256 × 35 = 8960 values a row.
    ple = ggml_reshape_3d(ctx, ggml_scale(ctx, ggml_get_rows(ctx, c->embed_ple, ids), 16.0f), P, nl, n);
    if (c->ple_model_proj && c->ple_proj_norm) {
      // This reads x before a layer has changed it, so audio rows spliced into the embeddings
      // still shape the per-layer input, although their ids are just padding.
      ggml_tensor* q = ggml_scale(ctx, ggml_mul_mat(ctx, c->ple_model_proj, x), 1.0f / std::sqrt(float(h.hidden)));
      q = rms(ctx, ggml_reshape_3d(ctx, q, P, nl, n), c->ple_proj_norm, eps);
      ple = ggml_scale(ctx, ggml_add(ctx, q, ple), 0.70710677f);
    }
  }
  const core_attn_params sliding = c->attn_params(false), full = c->attn_params(true);
  for (size_t i = 0; i < c->llm.size(); ++i) {
    const gemma4_e2b_llm_layer& L = c->llm[i];
    const bool is_full = c->full(i);
    const core_attn_params& p = is_full ? full : sliding;
    // Both caches are allocated for the full layer count, so i and the donor index need no
    // remapping. The donor is looked up in the cache chosen for the reading layer, so once kv_full
    // exists the two must be of the same kind. It must also run earlier, because n_past + n covers
    // the keys of the current tokens.
    const core_kv_cache& cache = is_full && c->kv_full.k ? c->kv_full : c->kv;
    ggml_tensor* a = rms(ctx, x, L.attn_norm, eps);
    ggml_tensor* attn;
    if (c->kv_donor[i] < 0) {
      core_attn_inputs in;
      in.positions = pos;
      in.mask = mask;
      in.k_cache = cache.k;
      in.v_cache = cache.v;
      in.layer = static_cast<int>(i);
      in.n_past = n_past;
      attn = core_attn_block(ctx, gf, a, L.attn, in, p);
    } else {
      attn = shared_attention(ctx, a, L, cache, c->kv_donor[i], pos, mask, n_past + n, p);
    }
    if (L.post_attn) attn = rms(ctx, attn, L.post_attn, eps);
    x = ggml_add(ctx, x, attn);
    ggml_tensor* f = rms(ctx, x, L.pre_ffn, eps);
    f = ggml_mul_mat(ctx, L.down,
                     ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, L.gate, f)), ggml_mul_mat(ctx, L.up, f)));
    if (L.post_ffn) f = rms(ctx, f, L.post_ffn, eps);
    x = ggml_add(ctx, x, f);
    if (ple && L.ple_gate && L.ple_proj) {
      // Picks layer i's P values for each token. Rows of one layer lie nb[2] apart, so they are
      // copied into a contiguous tensor. With 35 layers of 256 floats, nb[1] is 1024 bytes and
      // nb[2] 35840: layer 2 starts at byte 2048 and its second token at 37888.
      ggml_tensor* slice = ggml_cont(ctx, ggml_view_2d(ctx, ple, P, n, ple->nb[2], i * ple->nb[1]));
      ggml_tensor* g = ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, L.ple_gate, x)), slice);
      g = ggml_mul_mat(ctx, L.ple_proj, g);
      if (L.post_ple) g = rms(ctx, g, L.post_ple, eps);
      x = ggml_add(ctx, x, g);
    }
    // Scales the whole stream, residual included, so it has to follow the last addition of the
    // layer.
    if (L.layer_scalar) x = ggml_mul(ctx, x, L.layer_scalar);
  }
  x = rms(ctx, x, c->norm, eps);
  // Keeps the last row, so a long prefill multiplies one row by the vocabulary matrix instead of
  // n, and the output has the vocab values that gemma4_e2b_llm_step reads back.
  if (n > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n - 1) * x->nb[1]);
  ggml_tensor* logits = ggml_mul_mat(ctx, c->embed, x);
  // Squeezes logits between -cap and +cap while keeping their order: with a cap of 30, a logit of
  // 30 becomes about 22.8 and 60 about 28.9. Greedy choice is unaffected, but probabilities come
  // out flatter.
  if (h.final_softcap > 0.0f)
    logits = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, logits, 1.0f / h.final_softcap)), h.final_softcap);
  core_graph_out(gf, logits, "logits");
  return logits;
}

}  // namespace

// Also records the ids in ple_ids, which the next gemma4_e2b_llm_step uses for its per-layer
// embeddings, so the two calls belong together. The result has n rows of hidden floats and is the
// caller's to free.
float* gemma4_e2b_embed_tokens(gemma4_e2b_context* c, const int32_t* ids, int n) {
  if (c == nullptr || ids == nullptr || n < 1) return nullptr;
  // One id outside the vocabulary rejects the whole batch, before ple_ids is touched.
  for (int i = 0; i < n; ++i)
    if (ids[i] < 0 || static_cast<uint32_t>(ids[i]) >= c->hp.vocab) return nullptr;
  c->ple_ids.assign(ids, ids + n);
  core_graph g(c->rt, 256);
  ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_I32, "input_ids", n);
  ggml_tensor* e = ggml_scale(g.ctx, ggml_get_rows(g.ctx, c->embed, in), std::sqrt(static_cast<float>(c->hp.hidden)));
  core_graph_out(g.gf, e, "embeds");
  if (!core_runtime_compute(c->rt, g.gf, {{"input_ids", ids, static_cast<size_t>(n) * sizeof(int32_t)}}, "embed"))
    return nullptr;
  return core_runtime_output(c->rt, g.gf, "embeds", static_cast<size_t>(n) * c->hp.hidden);
}

bool gemma4_e2b_kv_init(gemma4_e2b_context* c, int n_ctx) {
  if (c == nullptr || n_ctx < 1) return false;
  // An existing cache is kept as it is, whatever n_ctx asks for.
  if (c->kv.k) return true;
  const gemma4_e2b_hparams& h = c->hp;
  ggml_type kt = GGML_TYPE_F16, vt = GGML_TYPE_F16;
  core_kv_cache_types(kGemmaTag, &kt, &vt);
  ggml_backend_t backend = core_kv_on_cpu() ? c->rt.cpu : c->rt.main;
  const int layers = static_cast<int>(h.layers), kv_heads = static_cast<int>(h.kv_heads);
  if (!core_kv_cache_alloc(c->kv, backend, kGemmaTag, kt, vt, static_cast<int>(h.head_dim), n_ctx, kv_heads, layers))
    return false;
  // With equal head sizes, full and sliding layers share kv and kv_full stays unallocated.
  const bool wide_full = h.global_head_dim != h.head_dim &&
                         std::any_of(c->layer_full_mask.begin(), c->layer_full_mask.end(), [](int32_t v) { return v; });
  if (wide_full && !core_kv_cache_alloc(c->kv_full, backend, kGemmaTag, kt, vt, static_cast<int>(h.global_head_dim),
                                        n_ctx, kv_heads, layers)) {
    // Gives the first cache back, so a failure does not leave half of the pair.
    core_kv_cache_free(c->kv);
    return false;
  }
  if (c->params.verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "kv cache %d MiB (hd=%d max_ctx=%d n_kv=%d n_lay=%d)",
                   static_cast<int>((ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v)) >> 20), static_cast<int>(h.head_dim),
                   n_ctx, kv_heads, layers);
  return true;
}

float* gemma4_e2b_llm_step(gemma4_e2b_context* c, const float* rows, int n, int n_past) {
  if (c == nullptr || rows == nullptr || n < 1 || n_past < 0 || c->kv.k == nullptr) return nullptr;
  // Subtracting n avoids overflow in n_past + n. With 4096 positions, one more token fits at
  // n_past 4095 and is refused at 4096.
  if (c->kv.max_ctx - n < n_past) {
    gemma4_e2b_error("kv overflow (%d + %d > %d)", n_past, n, c->kv.max_ctx);
    return nullptr;
  }
  std::vector<int32_t> positions(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = n_past + i;
  const std::vector<ggml_fp16_t> mask = n > 1 ? core_causal_mask(n_past, n) : std::vector<ggml_fp16_t>{};
  // Just the count is compared, so ids left from another batch of equal length would pass
  // unnoticed; callers set ple_ids right before the step. A longer list is cut and a shorter one
  // filled with bos, since the graph input needs exactly n ids.
  if (c->ple_ids.size() != static_cast<size_t>(n)) {
    if (c->params.verbosity >= 2)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "ple_token_ids size %zu != n_tokens %d, padding with bos",
                     c->ple_ids.size(), n);
    c->ple_ids.resize(static_cast<size_t>(n), c->bos);
  }
  core_graph g(c->rt, c->rt.graph_nodes);
  build_llm_graph(c, g.ctx, g.gf, n_past, n);
  std::vector<core_graph_input> inputs = {
      {"inputs_embeds", rows, static_cast<size_t>(n) * c->hp.hidden * sizeof(float)},
      {"positions", positions.data(), positions.size() * sizeof(int32_t)}};
  // These two conditions mirror the ones in build_llm_graph, where the inputs are created.
  if (c->embed_ple) inputs.push_back({"ple_ids", c->ple_ids.data(), c->ple_ids.size() * sizeof(int32_t)});
  if (n > 1) inputs.push_back({"causal_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)});
  if (!core_runtime_compute(c->rt, g.gf, inputs, "llm_kv")) return nullptr;
  return core_runtime_output(c->rt, g.gf, "logits", c->hp.vocab);
}
