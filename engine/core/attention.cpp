#include "engine/core/attention.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/sonus_log.h"
#include "engine/core/workers.h"

namespace {

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

bool read_f32_switch() {
  static const bool on = switch_on("SONUS_KV_READ_F32");
  return on;
}

// Layer `layer` of a cache, positions [from, from + count).
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int layer, int64_t from, int64_t count) {
  return ggml_view_3d(ctx, cache, cache->ne[0], count, cache->ne[2], cache->nb[1], cache->nb[2],
                      static_cast<size_t>(layer) * cache->nb[3] + static_cast<size_t>(from) * cache->nb[1]);
}

// The cached rows as the attention reads them: F32 when the cache is quantised (or the
// switch asks for it), else the view itself: the products read strided rows, and a copy
// of every cached row at every step would cost as much as the step's own work.
ggml_tensor* cache_read(ggml_context* ctx, ggml_tensor* cache, int layer, int64_t m) {
  ggml_tensor* view = cache_view(ctx, cache, layer, 0, m);
  if (ggml_is_quantized(cache->type) || (read_f32_switch() && cache->type != GGML_TYPE_F32))
    return ggml_cast(ctx, view, GGML_TYPE_F32);
  return view;
}

// Steps 6-8 of the block: the cached rows read and the attention of
// Q (hd × nh × T) over them: hd × nh × T.
ggml_tensor* attend_cached(ggml_context* ctx, ggml_tensor* Q, ggml_tensor* k_cache, ggml_tensor* v_cache, int layer,
                           int64_t M, ggml_tensor* mask, const core_attn_params& p, ggml_tensor** weights,
                           ggml_tensor** k_read, ggml_tensor** v_read) {
  ggml_tensor* Kf = cache_read(ctx, k_cache, layer, M);
  ggml_tensor* Vf = cache_read(ctx, v_cache, layer, M);
  if (k_read) *k_read = Kf;
  if (v_read) *v_read = Vf;

  // Shared KV heads are read in place: flash attention and the products both broadcast
  // them (query head h reads KV head h / n_rep), so no step copies or repeats a cache.
  // hd × T × nh; one row of a step lies so already, and a copy would be one more operation
  Q = ggml_permute(ctx, Q, 0, 2, 1, 3);
  if (Q->ne[1] > 1 || p.flash_attn == 0) Q = ggml_cont(ctx, Q);
  // both forms give hd × nh × T
  if (p.flash_attn != 0) {
    return ggml_flash_attn_ext(ctx, Q, Kf, Vf, mask, p.attn_scale, 0.0f, 0.0f);
  }
  ggml_tensor* S = ggml_mul_mat(ctx, Kf, Q);  // M × T × nh
  if (mask) S = ggml_add(ctx, S, mask);
  S = ggml_soft_max_ext(ctx, S, nullptr, p.attn_scale, 0.0f);
  if (weights) *weights = S;
  ggml_tensor* Vt = ggml_cont(ctx, ggml_transpose(ctx, Vf));  // M × hd × KV heads
  ggml_tensor* out = ggml_mul_mat(ctx, Vt, S);                // hd × T × nh
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // hd × nh × T
}

void mark_output(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}

}  // namespace

ggml_tensor* core_attn_cached(ggml_context* ctx, ggml_tensor* Q, ggml_tensor* k_cache, ggml_tensor* v_cache, int layer,
                              int64_t n_kv, ggml_tensor* mask, const core_attn_params& params, ggml_tensor** weights) {
  return attend_cached(ctx, Q, k_cache, v_cache, layer, n_kv, mask, params, weights, nullptr, nullptr);
}

namespace {

// Steps 1-4 of the block: the projections of x (width × T), their heads and norms, and the
// rotation. Q and K come back hd × heads × T; V is not rotated.
struct attn_heads {
  ggml_tensor *Q, *K, *V;
};

attn_heads project_heads(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                         int layer, const core_attn_params& p) {
  const int64_t T = x->ne[1];
  const int64_t hd = p.head_dim, nh = p.n_head, nkv = p.n_head_kv;

  // 1: projections
  ggml_tensor *Q = nullptr, *K = nullptr, *V, *P = nullptr;
  const bool joint = w.wqkv && w.qk_norm && !w.bqkv && !w.bq && !w.bk && p.qk_scale == 1.0f;
  if (w.wqkv) {
    P = ggml_mul_mat(ctx, w.wqkv, x);
    if (w.bqkv) P = ggml_add(ctx, P, w.bqkv);
    const size_t es = ggml_element_size(P);
    // joint heads are read from P in place below
    if (!joint) {
      Q = ggml_view_2d(ctx, P, nh * hd, T, P->nb[1], 0);
      K = ggml_view_2d(ctx, P, nkv * hd, T, P->nb[1], es * nh * hd);
      if (T > 1) {
        Q = ggml_cont(ctx, Q);
        K = ggml_cont(ctx, K);
      }
    }
    V = ggml_view_2d(ctx, P, nkv * hd, T, P->nb[1], es * hd * (nh + nkv));
    if (T > 1) V = ggml_cont(ctx, V);
  } else {
    Q = ggml_mul_mat(ctx, w.wq, x);
    K = ggml_mul_mat(ctx, w.wk, x);
    V = ggml_mul_mat(ctx, w.wv, x);
  }
  if (w.bq) Q = ggml_add(ctx, Q, w.bq);
  if (w.bk) K = ggml_add(ctx, K, w.bk);
  if (w.bv) V = ggml_add(ctx, V, w.bv);
  if (p.qk_scale != 1.0f) {
    Q = ggml_scale(ctx, Q, p.qk_scale);
    K = ggml_scale(ctx, K, p.qk_scale);
  }

  // 2-3: heads and their normalisation
  auto rotate = [&](ggml_tensor* t) {
    if (positions == nullptr) return t;
    const int n_rot = p.n_rot >= 1 ? p.n_rot : p.head_dim;
    return ggml_rope_ext(ctx, t, positions, p.rope_freq_factors, n_rot, static_cast<int>(p.rope_mode),
                         p.rope_n_ctx_orig, p.rope_freq_base, 1.0f, 0.0f, 1.0f, p.rope_beta_fast, p.rope_beta_slow);
  };
  V = ggml_reshape_3d(ctx, V, hd, nkv, T);
  if (p.norm_v) V = ggml_rms_norm(ctx, V, p.norm_eps);
  if (joint) {
    // the query and key heads lie side by side in the fused product's rows: one norm, with
    // both weights side by side, and one rotation take them all (each head on its own, as
    // apart), two operations fewer a layer, each a meeting of all the step's threads
    ggml_tensor* QK = ggml_view_3d(ctx, P, hd, nh + nkv, T, hd * ggml_element_size(P), P->nb[1], 0);
    QK = rotate(ggml_mul(ctx, ggml_rms_norm(ctx, QK, p.norm_eps), w.qk_norm));
    Q = ggml_view_3d(ctx, QK, hd, nh, T, QK->nb[1], QK->nb[2], 0);
    K = ggml_view_3d(ctx, QK, hd, nkv, T, QK->nb[1], QK->nb[2], static_cast<size_t>(nh) * QK->nb[1]);
  } else {
    Q = ggml_reshape_3d(ctx, Q, hd, nh, T);
    K = ggml_reshape_3d(ctx, K, hd, nkv, T);
    if (w.q_norm) Q = ggml_mul(ctx, ggml_rms_norm(ctx, Q, p.norm_eps), w.q_norm);
    if (w.k_norm) K = ggml_mul(ctx, ggml_rms_norm(ctx, K, p.norm_eps), w.k_norm);
  }
  if (layer == 0) {  // the names the families' debug prints look for
    ggml_set_name(Q, "Qcur");
    ggml_set_name(K, "Kcur");
    ggml_set_name(V, "Vcur");
  }

  // 4: rotary positions
  if (!joint) {
    Q = rotate(Q);
    K = rotate(K);
  }
  return {Q, K, V};
}

// Steps 5-8: K and V (hd × heads × T) written to the layer's caches and Q's attention over
// them: hd × nh × T. `rows` (may be null) places the rows by row set, else they go at n_past.
ggml_tensor* write_and_attend(ggml_context* ctx, ggml_cgraph* gf, const attn_heads& h, const core_attn_inputs& in,
                              ggml_tensor* rows, const core_attn_params& p, ggml_tensor** k_full,
                              ggml_tensor** v_full) {
  const int64_t T = h.Q->ne[2];
  ggml_tensor* K = ggml_permute(ctx, h.K, 0, 2, 1, 3);  // hd × T × nkv
  ggml_tensor* V = ggml_permute(ctx, h.V, 0, 2, 1, 3);
  // Quantised rows can only be placed whole by row set.
  if (rows) {
    ggml_build_forward_expand(gf,
                              ggml_set_rows(ctx, cache_view(ctx, in.k_cache, in.layer, 0, in.k_cache->ne[1]), K, rows));
    ggml_build_forward_expand(gf,
                              ggml_set_rows(ctx, cache_view(ctx, in.v_cache, in.layer, 0, in.v_cache->ne[1]), V, rows));
  } else {
    ggml_build_forward_expand(gf, ggml_cpy(ctx, K, cache_view(ctx, in.k_cache, in.layer, in.n_past, T)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, V, cache_view(ctx, in.v_cache, in.layer, in.n_past, T)));
  }
  const int64_t M = in.n_kv > 0 ? in.n_kv : in.n_past + T;
  return attend_cached(ctx, h.Q, in.k_cache, in.v_cache, in.layer, M, in.mask, p, nullptr, k_full, v_full);
}

}  // namespace

ggml_tensor* core_attn_block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const core_attn_weights& w,
                             const core_attn_inputs& in, const core_attn_params& p) {
  const int64_t T = x->ne[1];
  const attn_heads h = project_heads(ctx, x, w, in.positions, in.layer, p);
  ggml_tensor* q_post_rope = h.Q;
  ggml_tensor* rows = in.indices ? in.indices : (ggml_is_quantized(in.k_cache->type) ? in.positions : nullptr);
  ggml_tensor *k_full = nullptr, *v_full = nullptr;
  ggml_tensor* out = write_and_attend(ctx, gf, h, in, rows, p, &k_full, &v_full);
  ggml_tensor* attn_out = out;

  // 9: output projection
  out = ggml_reshape_2d(ctx, out, int64_t{p.n_head} * p.head_dim, T);
  ggml_tensor* reshaped = out;
  out = ggml_mul_mat(ctx, w.wo, out);
  if (w.bo) out = ggml_add(ctx, out, w.bo);

  // 10: the debug outputs of one layer, chosen at every call
  if (const char* dump = std::getenv("SONUS_CORE_ATTN_DUMP_FA_LAYER")) {
    char* end = nullptr;
    const long want = std::strtol(dump, &end, 10);
    if (end != dump && want == in.layer) {
      mark_output(gf, q_post_rope, "DBG_Q_post_rope");
      mark_output(gf, k_full->type == GGML_TYPE_F32 ? k_full : ggml_cast(ctx, k_full, GGML_TYPE_F32), "DBG_Kfull");
      mark_output(gf, v_full->type == GGML_TYPE_F32 ? v_full : ggml_cast(ctx, v_full, GGML_TYPE_F32), "DBG_Vfull");
      mark_output(gf, attn_out, "DBG_fa_out");
      mark_output(gf, reshaped, "DBG_fa_reshaped");
    }
  }
  return out;
}

ggml_tensor* core_attn_block_columns(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const core_attn_weights& w,
                                     ggml_tensor* positions, const core_attn_column* columns, int layer,
                                     const core_attn_params& p) {
  const int64_t C = x->ne[1];
  const attn_heads all = project_heads(ctx, x, w, positions, layer, p);
  // one column of hd × heads × C, laid out as a one-row step's own tensor
  auto column = [&](ggml_tensor* t, int64_t c) {
    return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], 1, t->nb[1], t->nb[2], static_cast<size_t>(c) * t->nb[2]);
  };
  ggml_tensor* joined = nullptr;
  for (int64_t c = 0; c < C; ++c) {
    const core_attn_column& col = columns[c];
    core_attn_inputs in;
    in.k_cache = col.k_cache;
    in.v_cache = col.v_cache;
    in.layer = layer;
    in.n_past = col.n_past;
    ggml_tensor* rows = nullptr;
    if (ggml_is_quantized(col.k_cache->type))
      rows = ggml_view_1d(ctx, positions, 1, static_cast<size_t>(c) * positions->nb[0]);
    const attn_heads h{column(all.Q, c), column(all.K, c), column(all.V, c)};
    ggml_tensor* o = write_and_attend(ctx, gf, h, in, rows, p, nullptr, nullptr);
    o = ggml_reshape_2d(ctx, o, int64_t{p.n_head} * p.head_dim, 1);
    joined = joined ? ggml_concat(ctx, joined, o, 1) : o;
  }
  ggml_tensor* out = ggml_mul_mat(ctx, w.wo, joined);
  if (w.bo) out = ggml_add(ctx, out, w.bo);
  return out;
}

bool kv_cache_write(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* k_new, ggml_tensor* v_new, ggml_tensor* k_cache,
                    ggml_tensor* v_cache, int layer, int n_past, int n_tokens, ggml_tensor* indices) {
  if (ggml_is_quantized(k_cache->type) || ggml_is_quantized(v_cache->type)) {
    GGML_ASSERT(indices != nullptr && "kv_cache_write: quant cache requires indices tensor");
    ggml_build_forward_expand(gf,
                              ggml_set_rows(ctx, cache_view(ctx, k_cache, layer, 0, k_cache->ne[1]), k_new, indices));
    ggml_build_forward_expand(gf,
                              ggml_set_rows(ctx, cache_view(ctx, v_cache, layer, 0, v_cache->ne[1]), v_new, indices));
    return true;
  }
  ggml_build_forward_expand(gf, ggml_cpy(ctx, k_new, cache_view(ctx, k_cache, layer, n_past, n_tokens)));
  ggml_build_forward_expand(gf, ggml_cpy(ctx, v_new, cache_view(ctx, v_cache, layer, n_past, n_tokens)));
  return false;
}

ggml_type core_kv_type_from_string(const char* value, const char* module, const char* var, ggml_type def) {
  if (value == nullptr || value[0] == '\0') return def;
  struct Name {
    const char* lower;
    const char* upper;
    ggml_type type;
  };
  static const Name names[] = {{"f16", "F16", GGML_TYPE_F16},
                               {"f32", "F32", GGML_TYPE_F32},
                               {"q8_0", "Q8_0", GGML_TYPE_Q8_0},
                               {"q4_0", "Q4_0", GGML_TYPE_Q4_0}};
  for (const auto& n : names)
    if (std::strcmp(value, n.lower) == 0 || std::strcmp(value, n.upper) == 0) return n.type;
  sonus_log_from(GGML_LOG_LEVEL_WARN, module ? module : "core_kv", "%s='%s' unrecognised, defaulting to f16",
                 var ? var : "", value);
  return GGML_TYPE_F16;
}

void core_kv_cache_types(const char* module, ggml_type* k_type, ggml_type* v_type) {
  const ggml_type base =
      core_kv_type_from_string(std::getenv("SONUS_KV_QUANT"), module, "SONUS_KV_QUANT", GGML_TYPE_F16);
  if (k_type) *k_type = core_kv_type_from_string(std::getenv("SONUS_KV_QUANT_K"), module, "SONUS_KV_QUANT_K", base);
  if (v_type) *v_type = core_kv_type_from_string(std::getenv("SONUS_KV_QUANT_V"), module, "SONUS_KV_QUANT_V", base);
}

bool core_kv_on_cpu() { return switch_on("SONUS_KV_ON_CPU"); }

bool core_rvq(const float* features, int T, int dim, const core_rvq_stage* stages, int n_stages, int32_t* codes,
              int n_threads) {
  if (features == nullptr || stages == nullptr || codes == nullptr || T <= 0 || dim <= 0 || n_stages <= 0) return false;
  for (int s = 0; s < n_stages; ++s) {
    const core_rvq_stage& st = stages[s];
    if (st.embed == nullptr || st.norm == nullptr || st.dim != dim || st.K < 1) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, "core_rvq", "stage %d malformed (embed=%p, norm=%p, dim=%d, K=%d)", s,
                     static_cast<const void*>(st.embed), static_cast<const void*>(st.norm), st.dim, st.K);
      return false;
    }
  }
  // Scores are taken in float first (8 running sums), and only the codewords whose float
  // score lies within the float error bound of the best are scored again in double: the
  // pick is the double search's, ties to the lowest index, at a fraction of its cost.
  std::vector<float> longest(static_cast<size_t>(n_stages), 0.0f);
  for (int s = 0; s < n_stages; ++s) {
    const core_rvq_stage& st = stages[s];
    double top = 0.0;
    for (int k = 0; k < st.K; ++k) {
      double len = 0.0;
      for (int i = 0; i < dim; ++i) len += double(st.embed[size_t(k) * dim + i]) * st.embed[size_t(k) * dim + i];
      top = std::max(top, len);
    }
    longest[static_cast<size_t>(s)] = static_cast<float>(std::sqrt(top));
  }
  auto frames = [&](int t0, int t1) {
    std::vector<float> r(static_cast<size_t>(dim)), score;
    for (int t = t0; t < t1; ++t) {
      std::copy_n(features + static_cast<size_t>(t) * dim, dim, r.data());
      for (int s = 0; s < n_stages; ++s) {
        const core_rvq_stage& st = stages[s];
        score.resize(static_cast<size_t>(st.K));
        double rlen = 0.0;
        for (int i = 0; i < dim; ++i) rlen += double(r[i]) * r[i];
        float best_f = -INFINITY;
        for (int k = 0; k < st.K; ++k) {
          const float* c = st.embed + static_cast<size_t>(k) * dim;
          float acc[8] = {};
          int i = 0;
          for (; i + 8 <= dim; i += 8)
            for (int l = 0; l < 8; ++l) acc[l] += r[i + l] * c[i + l];
          float dot = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
          for (; i < dim; ++i) dot += r[i] * c[i];
          score[static_cast<size_t>(k)] = 2.0f * dot - st.norm[k];
          best_f = std::max(best_f, score[static_cast<size_t>(k)]);
        }
        // |float dot − exact dot| ≤ dim·2⁻²³·|r|·|c| (generously), for both the best and a rival
        const double slack =
            4.0 * 2.0 * dim * std::ldexp(1.0, -23) * std::sqrt(rlen) * longest[static_cast<size_t>(s)] +
            std::ldexp(
                std::fabs(double(best_f)) + double(longest[static_cast<size_t>(s)]) * longest[static_cast<size_t>(s)],
                -20);
        double best = -1e30;
        int best_k = 0;
        for (int k = 0; k < st.K; ++k) {
          if (double(score[static_cast<size_t>(k)]) < double(best_f) - slack) continue;
          const float* c = st.embed + static_cast<size_t>(k) * dim;
          double dot = 0.0;
          for (int i = 0; i < dim; ++i) dot += double(r[i]) * double(c[i]);
          const double sc = 2.0 * dot - double(st.norm[k]);
          if (sc > best) {
            best = sc;
            best_k = k;
          }
        }
        codes[static_cast<size_t>(t) * n_stages + s] = best_k;
        const float* c = st.embed + static_cast<size_t>(best_k) * dim;
        for (int i = 0; i < dim; ++i) r[i] -= c[i];
      }
    }
  };
  // frames are independent of each other through every stage
  const int workers = std::max(1, std::min(n_threads, T));
  sonus::run_parts(workers, [&](int w) { frames(int(int64_t{T} * w / workers), int(int64_t{T} * (w + 1) / workers)); });
  return true;
}

core_attn_params core_mha_params(int n_head, int head_dim) {
  core_attn_params ap;
  ap.n_head = ap.n_head_kv = n_head;
  ap.head_dim = head_dim;
  ap.n_rep = 1;
  ap.attn_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  ap.gqa_mode = 2;
  ap.flash_attn = 1;
  return ap;
}

namespace {

// [e·H, rows, B] → [e, rows, H, B]
ggml_tensor* window_heads(ggml_context* ctx, ggml_tensor* x, int64_t e, int64_t H) {
  ggml_tensor* t = ggml_reshape_4d(ctx, ggml_cont(ctx, x), e, H, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* core_window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t e,
                                   int64_t heads) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(e));
  ggml_tensor* o = ggml_flash_attn_ext(ctx, window_heads(ctx, q, e, heads), window_heads(ctx, k, e, heads),
                                       window_heads(ctx, v, e, heads), nullptr, scale, 0.0f, 0.0f);  // [e, H, n_q, B]
  return ggml_reshape_3d(ctx, o, e * heads, q->ne[1], q->ne[2]);
}

core_attn_params core_rope_gqa_params(int n_head, int n_head_kv, int head_dim, int rope_n_ctx_orig, float rope_base,
                                      float norm_eps) {
  core_attn_params p;
  p.n_head = n_head;
  p.n_head_kv = n_head_kv;
  p.head_dim = head_dim;
  p.n_rep = n_head / std::max(n_head_kv, 1);
  p.rope_n_ctx_orig = rope_n_ctx_orig;
  p.rope_freq_base = rope_base;
  p.rope_beta_fast = 32.0f;
  p.rope_beta_slow = 1.0f;
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  p.norm_eps = norm_eps;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  p.n_rot = head_dim;
  p.flash_attn = 1;
  return p;
}
