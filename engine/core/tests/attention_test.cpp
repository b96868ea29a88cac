// The attention block against a plain double-precision model of it (projections, head
// norms, rotary positions, a cache of every position, shared KV heads, masked softmax),
// over a prefill and two later steps, for each cache type and path; the cache write, the
// cache type switches and the residual quantiser.

#include "engine/core/attention.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/runtime.h"

namespace {

// Checks attention steps by computing them through ggml and again with plain double loops, then
// comparing the two. Block owns the weights and both copies of the cache: run() writes the ggml
// caches and reference() writes kc and vc. Each step reads what earlier steps left there, so steps
// go in position order and starting again takes a new Block. run_steps() feeds both sides the same
// seeded input. The remaining tests look directly at built graphs, cache bytes, environment
// switches and residual quantiser codes.
std::vector<float> random_values(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Needs a context that allocates tensor data, and v must hold exactly ne0 * ne1 values, since the
// copy takes its length from v and not from the tensor. ne0 is the dimension that varies fastest,
// so a weight matrix has its inputs in ne0 and one row per output.
ggml_tensor* tensor_of(ggml_context* ctx, const std::vector<float>& v, int64_t ne0, int64_t ne1 = 1) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  std::memcpy(t->data, v.data(), v.size() * sizeof(float));
  return t;
}

ggml_tensor* positions_of(ggml_context* ctx, const std::vector<int32_t>& pos) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(pos.size()));
  std::memcpy(t->data, pos.data(), pos.size() * sizeof(int32_t));
  return t;
}

// One variant of the block under test. The defaults give 4 heads of 16, which is 64 in all, with
// an f16 cache and the options switched off; a test changes only what it is about.
struct Config {
  const char* name;
  int n_head = 4, n_kv = 4, hd = 16;
  ggml_type cache = GGML_TYPE_F16;
  bool flash = false;
  uint32_t gqa = 0;
  bool fused = false, biases = false, qk_norm = false, norm_v = false;
  uint32_t rope_mode = GGML_ROPE_TYPE_NORMAL;
  // Elements of each head that are rotated; 0 rotates the whole head.
  int n_rot = 0;
  bool freq_factors = false;
  bool indices = false;
  // Allowed error relative to the largest reference value, as expect_close() applies it.
  double tol = 2e-3;
};

// The tested layer is the second of two, so a write that ignored the layer offset would land in
// layer 0 and show up as a difference.
constexpr int kWidth = 64, kMaxPos = 16, kLayers = 2, kLayer = 1;

// The block's weights and caches, and the same block in double precision.
struct Block {
  Config c;
  // Total widths of the query heads and of the key/value heads: with 4 heads, 2 KV heads and 16
  // elements each, qd is 64 and kd is 32.
  int qd, kd;
  std::vector<float> wq, wk, wv, wo, bq, bk, bv, bo, qn, kn, ff;
  std::vector<double> kc, vc;  // [kv head][position][dim] of the tested layer
  ggml_context* ctx = nullptr;
  // Optional tensors stay null unless the configuration asks for them, and weights() passes those
  // nulls on.
  ggml_tensor *t_wq, *t_wk, *t_wv, *t_wo, *t_wqkv = nullptr, *t_bqkv = nullptr, *t_bq = nullptr, *t_bk = nullptr,
                                          *t_bv = nullptr, *t_bo = nullptr, *t_qn = nullptr, *t_kn = nullptr,
                                          *t_ff = nullptr, *k_cache, *v_cache;

  explicit Block(const Config& cfg) : c(cfg), qd(cfg.n_head * cfg.hd), kd(cfg.n_kv * cfg.hd) {
    wq = random_values(static_cast<size_t>(kWidth) * qd, 1, 0.2f);
    wk = random_values(static_cast<size_t>(kWidth) * kd, 2, 0.2f);
    wv = random_values(static_cast<size_t>(kWidth) * kd, 3, 0.2f);
    wo = random_values(static_cast<size_t>(qd) * kWidth, 4, 0.2f);
    bq = random_values(qd, 5, 0.3f);
    bk = random_values(kd, 6, 0.3f);
    bv = random_values(kd, 7, 0.3f);
    bo = random_values(kWidth, 8, 0.3f);
    qn = random_values(c.hd, 9, 1.0f);
    kn = random_values(c.hd, 10, 1.0f);
    ff = random_values(c.hd / 2, 11, 0.5f);
    // Moves the factors from around zero to between 1 and 2, so rope() can divide by them without
    // meeting zero or a change of sign.
    for (auto& f : ff) f += 1.5f;
    kc.assign(static_cast<size_t>(c.n_kv) * kMaxPos * c.hd, 0.0);
    vc = kc;

    ctx = ggml_init({32 * 1024 * 1024, nullptr, false});
    t_wq = tensor_of(ctx, wq, kWidth, qd);
    t_wk = tensor_of(ctx, wk, kWidth, kd);
    t_wv = tensor_of(ctx, wv, kWidth, kd);
    t_wo = tensor_of(ctx, wo, qd, kWidth);
    // Rows for Q, K and V are appended in that order. Each row is kWidth long, so joining the
    // vectors stacks outputs: 64 + 64 + 64 rows for the default head counts.
    if (c.fused) {
      std::vector<float> all = wq;
      all.insert(all.end(), wk.begin(), wk.end());
      all.insert(all.end(), wv.begin(), wv.end());
      t_wqkv = tensor_of(ctx, all, kWidth, qd + 2 * kd);
    }
    // With fused weights the three input biases are joined in the same Q, K, V order as the rows;
    // the output bias stays a tensor of its own.
    if (c.biases) {
      if (c.fused) {
        std::vector<float> all = bq;
        all.insert(all.end(), bk.begin(), bk.end());
        all.insert(all.end(), bv.begin(), bv.end());
        t_bqkv = tensor_of(ctx, all, qd + 2 * kd);
      } else {
        t_bq = tensor_of(ctx, bq, qd);
        t_bk = tensor_of(ctx, bk, kd);
        t_bv = tensor_of(ctx, bv, kd);
      }
      t_bo = tensor_of(ctx, bo, kWidth);
    }
    if (c.qk_norm) {
      t_qn = tensor_of(ctx, qn, c.hd);
      t_kn = tensor_of(ctx, kn, c.hd);
    }
    if (c.freq_factors) t_ff = tensor_of(ctx, ff, c.hd / 2);
    // Strides follow from this shape: nb[1] steps one position, nb[2] one KV head and nb[3] one
    // layer. cache_row() relies on that order, and kc and vc use the same one without the layer.
    k_cache = ggml_new_tensor_4d(ctx, c.cache, c.hd, kMaxPos, c.n_kv, kLayers);
    v_cache = ggml_new_tensor_4d(ctx, c.cache, c.hd, kMaxPos, c.n_kv, kLayers);
    // ggml does not clear new tensor data. Unwritten positions can be read when a mask lets them
    // through, and they must then be zero as they are in kc and vc.
    std::memset(k_cache->data, 0, ggml_nbytes(k_cache));
    std::memset(v_cache->data, 0, ggml_nbytes(v_cache));
  }
  ~Block() { ggml_free(ctx); }

  core_attn_weights weights() const {
    return {.wq = t_wq,
            .wk = t_wk,
            .wv = t_wv,
            .wo = t_wo,
            .wqkv = t_wqkv,
            .q_norm = t_qn,
            .k_norm = t_kn,
            .bq = t_bq,
            .bk = t_bk,
            .bv = t_bv,
            .bo = t_bo,
            .bqkv = t_bqkv};
  }

  // The numbers here have to agree with the reference: the rotary base with the 10000 in rope(),
  // the epsilon with the 1e-6 in rms(), and the scale with 1 / sqrt(hd), which is 0.25 for heads
  // of 16.
  core_attn_params params() const {
    core_attn_params p;
    p.n_head = c.n_head;
    p.n_head_kv = c.n_kv;
    p.head_dim = c.hd;
    p.n_rep = c.n_head / c.n_kv;
    p.rope_n_ctx_orig = 4096;
    p.rope_freq_base = 10000.0f;
    p.attn_scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
    p.norm_eps = 1e-6f;
    p.gqa_mode = c.gqa;
    p.rope_mode = c.rope_mode;
    p.n_rot = c.n_rot;
    p.norm_v = c.norm_v;
    p.rope_freq_factors = t_ff;
    p.flash_attn = c.flash;
    return p;
  }

  // Mask of T queries over M keys; query t may see keys up to `visible[t]`.
  static std::vector<float> causal(int M, const std::vector<int>& visible) {
    // Row t starts at t * M. A zero leaves a score as it is, and minus infinity turns into a
    // softmax weight of exactly 0. With M = 6 and visible[t] = 5 the whole row is open.
    std::vector<float> m(static_cast<size_t>(M) * visible.size());
    for (size_t t = 0; t < visible.size(); ++t)
      for (int j = 0; j < M; ++j) m[t * M + j] = j <= visible[t] ? 0.0f : -std::numeric_limits<float>::infinity();
    return m;
  }

  // One step through ggml: T tokens at n_past, rows written at `rows` (or at n_past + t).
  std::vector<float> run(const std::vector<float>& x, const std::vector<int32_t>& pos, int n_past, int M,
                         const std::vector<float>& mask, bool pass_indices, int threads, int n_kv_arg) {
    const int T = static_cast<int>(pos.size());
    // Holds this step's graph, inputs and results only. The caches live in the Block's own
    // context, which is how rows written here are still there for the next step.
    ggml_context* g = ggml_init({64 * 1024 * 1024, nullptr, false});
    ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
    ggml_tensor* tx = tensor_of(g, x, kWidth, T);
    ggml_tensor* tpos = positions_of(g, pos);
    ggml_tensor* tmask = nullptr;
    // The flash path gets its mask in half precision. Zero and minus infinity both convert
    // exactly, so the two paths see the same mask.
    if (c.flash) {
      tmask = ggml_new_tensor_2d(g, GGML_TYPE_F16, M, T);
      ggml_fp32_to_fp16_row(mask.data(), static_cast<ggml_fp16_t*>(tmask->data), static_cast<int64_t>(mask.size()));
    } else {
      tmask = tensor_of(g, mask, M, T);
    }
    const core_attn_inputs in{.positions = tpos,
                              .mask = tmask,
                              .k_cache = k_cache,
                              .v_cache = v_cache,
                              .layer = kLayer,
                              .n_past = n_past,
                              .n_kv = n_kv_arg,
                              .indices = pass_indices ? tpos : nullptr};
    ggml_tensor* out = core_attn_block(g, gf, tx, weights(), in, params());
    ggml_build_forward_expand(gf, out);
    // An EXPECT and not an ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_EQ(ggml_graph_compute_with_ctx(g, gf, threads), GGML_STATUS_SUCCESS);
    const float* o = static_cast<const float*>(out->data);
    // Copied out before ggml_free(), as out->data lies inside g.
    std::vector<float> result(o, o + ggml_nelements(out));
    ggml_free(g);
    return result;
  }

  // Rotates pairs of elements by an angle that falls with the pair number. For n_rot = 16, pair 1
  // turns by pos * 10000^(-1/8), about 0.316 * pos. Elements from n_rot on keep their values, so 8
  // of 16 leaves the upper half alone.
  void rope(std::vector<double>& v, int pos) const {
    const int n_rot = c.n_rot >= 1 ? c.n_rot : c.hd;
    for (int i = 0; i < n_rot / 2; ++i) {
      double theta = pos * std::pow(10000.0, -2.0 * i / n_rot);
      if (c.freq_factors) theta /= ff[i];
      // Normal mode pairs neighbours, neox mode pairs the two halves: with n_rot = 16, pair 1 is
      // elements 2 and 3 in the first and elements 1 and 9 in the second.
      const int a = c.rope_mode == GGML_ROPE_TYPE_NEOX ? i : 2 * i;
      const int b = c.rope_mode == GGML_ROPE_TYPE_NEOX ? i + n_rot / 2 : 2 * i + 1;
      // Both old values are needed for both results, so they are read before either is
      // overwritten.
      const double x0 = v[a], x1 = v[b];
      v[a] = x0 * std::cos(theta) - x1 * std::sin(theta);
      v[b] = x0 * std::sin(theta) + x1 * std::cos(theta);
    }
  }

  // Scales v to a root mean square of about 1, then by the learned weights if given. {3, 4} has a
  // mean square of 12.5 and becomes roughly {0.85, 1.13}. The epsilon keeps an all-zero vector
  // from dividing by zero.
  static void rms(std::vector<double>& v, const std::vector<float>* w) {
    double s = 0;
    for (double e : v) s += e * e;
    const double k = 1.0 / std::sqrt(s / v.size() + 1e-6);
    for (size_t i = 0; i < v.size(); ++i) v[i] *= k * (w ? (*w)[i] : 1.0);
  }

  // The same step in double: projections, norms, rotation, cache rows, attention, output.
  std::vector<double> reference(const std::vector<float>& x, const std::vector<int32_t>& pos,
                                const std::vector<int>& rows, int M, const std::vector<float>& mask) {
    const int T = static_cast<int>(pos.size());
    auto project = [&](const std::vector<float>& w, const std::vector<float>& b, int out, int t) {
      std::vector<double> r(out);
      for (int o = 0; o < out; ++o) {
        double s = c.biases ? b[o] : 0.0;
        for (int i = 0; i < kWidth; ++i) s += double(w[o * kWidth + i]) * x[t * kWidth + i];
        r[o] = s;
      }
      return r;
    };
    // Queries are kept for all tokens because attention starts only after every row of this step
    // is in the cache. A mask may let a token see rows written by tokens that come after it in the
    // batch.
    std::vector<std::vector<double>> Q(T);
    for (int t = 0; t < T; ++t) {
      Q[t] = project(wq, bq, qd, t);
      const auto K = project(wk, bk, kd, t), V = project(wv, bv, kd, t);
      for (int h = 0; h < c.n_head; ++h) {
        std::vector<double> q(Q[t].begin() + h * c.hd, Q[t].begin() + (h + 1) * c.hd);
        // Normalisation comes before rotation for Q and K. V is never rotated, and its optional
        // normalisation has no weights.
        if (c.qk_norm) rms(q, &qn);
        rope(q, pos[t]);
        std::copy(q.begin(), q.end(), Q[t].begin() + h * c.hd);
      }
      for (int g = 0; g < c.n_kv; ++g) {
        std::vector<double> k(K.begin() + g * c.hd, K.begin() + (g + 1) * c.hd);
        std::vector<double> v(V.begin() + g * c.hd, V.begin() + (g + 1) * c.hd);
        if (c.qk_norm) rms(k, &kn);
        if (c.norm_v) rms(v, nullptr);
        rope(k, pos[t]);
        for (int d = 0; d < c.hd; ++d) {
          // The flat index is head, then position, then element: KV head 1, row 3 and element 0
          // with heads of 32 give (16 + 3) * 32 = 608.
          kc[(static_cast<size_t>(g) * kMaxPos + rows[t]) * c.hd + d] = k[d];
          vc[(static_cast<size_t>(g) * kMaxPos + rows[t]) * c.hd + d] = v[d];
        }
      }
    }
    const double scale = 1.0 / std::sqrt(double(c.hd));
    std::vector<double> out(static_cast<size_t>(T) * kWidth);
    for (int t = 0; t < T; ++t) {
      std::vector<double> merged(qd);
      for (int h = 0; h < c.n_head; ++h) {
        // Neighbouring query heads share a KV head: with 4 heads over 2, heads 0 and 1 use KV head
        // 0 and heads 2 and 3 use KV head 1.
        const int g = h / (c.n_head / c.n_kv);
        std::vector<double> s(M);
        double top = -1e300;
        for (int j = 0; j < M; ++j) {
          double dot = 0;
          for (int d = 0; d < c.hd; ++d)
            dot += Q[t][h * c.hd + d] * kc[(static_cast<size_t>(g) * kMaxPos + j) * c.hd + d];
          // Subtracting the largest score before exp() keeps the exponentials at 1 or below
          // without changing the ratios. Each query must see at least one key, or the sum would be
          // 0 and the division undefined.
          s[j] = dot * scale + mask[t * M + j];
          top = std::max(top, s[j]);
        }
        double sum = 0;
        for (double& e : s) sum += (e = std::exp(e - top));
        for (int d = 0; d < c.hd; ++d) {
          double acc = 0;
          for (int j = 0; j < M; ++j) acc += s[j] / sum * vc[(static_cast<size_t>(g) * kMaxPos + j) * c.hd + d];
          merged[h * c.hd + d] = acc;
        }
      }
      for (int o = 0; o < kWidth; ++o) {
        double acc = c.biases ? bo[o] : 0.0;
        for (int i = 0; i < qd; ++i) acc += double(wo[o * qd + i]) * merged[i];
        out[t * kWidth + o] = acc;
      }
    }
    return out;
  }
};

// The tolerance grows with the largest reference value but never shrinks below tol: a peak of 3
// with tol 2e-3 allows 6e-3, a peak of 0.1 still allows 2e-3. The first element outside it ends
// the comparison.
void expect_close(const std::vector<float>& got, const std::vector<double>& ref, double tol, const char* what) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  double scale = 0;
  for (double r : ref) scale = std::max(scale, std::abs(r));
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], tol * std::max(1.0, scale)) << what << " " << i;
}

// A prefill of five tokens, then one token, then two, each attending causally over the cache.
void run_steps(Block& b, int threads, std::vector<std::vector<float>>* outputs, bool check) {
  struct Step {
    int n_past, T;
  };
  // Each step starts where the last one ended, so M is 5, 6 and then 8, within the 16 positions
  // the cache has.
  const Step steps[] = {{0, 5}, {5, 1}, {6, 2}};
  // Seeds restart at 100 on each call, so separate runs get identical inputs and their outputs can
  // be compared with one another.
  unsigned seed = 100;
  for (const auto& s : steps) {
    const auto x = random_values(static_cast<size_t>(s.T) * kWidth, seed++, 1.0f);
    std::vector<int32_t> pos;
    std::vector<int> rows, visible;
    for (int t = 0; t < s.T; ++t) {
      pos.push_back(s.n_past + t);
      rows.push_back(s.n_past + t);
      visible.push_back(s.n_past + t);
    }
    const int M = s.n_past + s.T;
    const auto mask = Block::causal(M, visible);
    const auto got = b.run(x, pos, s.n_past, M, mask, b.c.indices, threads, 0);
    if (outputs) outputs->push_back(got);
    if (check) {
      // reference() also fills kc and vc, so checking has to be on from the first step for a later
      // step to have its history.
      const auto ref = b.reference(x, pos, rows, M, mask);
      expect_close(got, ref, b.c.tol, ("step at n_past " + std::to_string(s.n_past)).c_str());
    }
  }
}

// Runs fourteen configurations against the same reference code, so settings that only choose a
// computation path must not change the numbers beyond the tolerance.
TEST(AttentionBlock, MatchesReference) {
  std::vector<Config> cases;
  cases.push_back({"f16 cache"});
  {
    Config c{"f32 cache, flash, biases"};
    c.cache = GGML_TYPE_F32;
    c.flash = true;
    c.biases = true;
    c.tol = 1e-3;
    cases.push_back(c);
  }
  {
    Config c{"fused qkv with bias, head norms, normalised V, neox rotation"};
    c.fused = true;
    c.biases = true;
    c.qk_norm = true;
    c.norm_v = true;
    c.rope_mode = GGML_ROPE_TYPE_NEOX;
    cases.push_back(c);
  }
  {
    Config c{"partial rotation with frequency factors, row-set writes"};
    c.n_rot = 8;
    c.freq_factors = true;
    // Here the positions equal n_past + t, so writing by index and writing in sequence put the
    // rows in the same places.
    c.indices = true;
    cases.push_back(c);
  }
  for (uint32_t gqa : {0u, 1u, 2u})
    for (bool flash : {false, true}) {
      Config c{"shared KV heads"};
      c.n_head = 4;
      c.n_kv = 2;
      // The reference never looks at gqa: all three settings, with and without flash, are held to
      // one result.
      c.gqa = gqa;
      c.flash = flash;
      cases.push_back(c);
    }
  for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0})
    for (bool flash : {false, true}) {
      Config c{t == GGML_TYPE_Q8_0 ? "q8_0 cache" : "q4_0 cache"};
      c.cache = t;
      // Both quantised types store blocks of 32 elements, so a cache row must be a multiple of 32
      // long. Two heads of 32 keep the total at 64.
      c.hd = 32;
      c.n_head = 2;
      c.n_kv = 2;
      c.flash = flash;
      // Coarser storage gets more room: the reference cache is not quantised, so the rounding of
      // cached keys and values shows in the output.
      c.tol = t == GGML_TYPE_Q8_0 ? 2e-2 : 1e-1;
      cases.push_back(c);
    }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " gqa=" << c.gqa << " flash=" << c.flash);
    // A new Block per case starts both caches from zero again.
    Block b(c);
    run_steps(b, 4, nullptr, true);
  }
}

TEST(AttentionBlock, SameBitsOnOneToEightThreads) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    Config c{"gqa"};
    c.n_kv = 2;
    c.flash = flash;
    c.biases = true;
    std::vector<std::vector<float>> first;
    // The single-thread run comes first and becomes the baseline. The others must equal it
    // exactly, with no tolerance, so splitting work among threads may not change how sums are
    // rounded.
    for (int threads : {1, 2, 3, 4, 8}) {
      Block b(c);
      std::vector<std::vector<float>> outs;
      run_steps(b, threads, &outs, false);
      if (first.empty())
        first = outs;
      else
        EXPECT_EQ(outs, first) << threads << " threads";
    }
  }
}

// Rows read back from one layer of a cache as floats.
std::vector<float> cache_row(const ggml_tensor* cache, int layer, int head, int pos) {
  std::vector<float> row(static_cast<size_t>(cache->ne[0]));
  // Goes by byte strides, which also holds for quantised rows: 32 elements of q8_0 take 34 bytes,
  // so position 3 begins 102 bytes into its head.
  const char* p =
      static_cast<const char*>(cache->data) + layer * cache->nb[3] + head * cache->nb[2] + pos * cache->nb[1];
  ggml_get_type_traits(cache->type)->to_float(p, row.data(), cache->ne[0]);
  return row;
}

TEST(AttentionBlock, QuantisedCacheWritesAtThePositions) {
  // No indices: a quantised cache takes the rows from the positions, not from n_past.
  Config c{"q8_0"};
  c.cache = GGML_TYPE_Q8_0;
  c.hd = 32;
  c.n_head = 2;
  c.n_kv = 2;
  c.tol = 2e-2;
  Block b(c);
  // Out of order and with gaps on purpose. Writing in sequence from n_past = 0 would fill rows 0,
  // 1 and 2 instead and fail both the output and the row checks.
  const std::vector<int32_t> pos = {3, 0, 5};
  // Every query sees all six keys, including rows 1, 2 and 4, which nothing wrote and which take
  // part as zeros.
  const std::vector<int> rows = {3, 0, 5}, visible = {5, 5, 5};
  const int M = 6;
  const auto x = random_values(3 * kWidth, 50, 1.0f);
  const auto mask = Block::causal(M, visible);
  const auto got = b.run(x, pos, /*n_past=*/0, M, mask, false, 4, M);
  const auto ref = b.reference(x, pos, rows, M, mask);
  expect_close(got, ref, c.tol, "output");
  for (int g = 0; g < c.n_kv; ++g)
    for (int p : {0, 1, 2, 3, 4, 5}) {
      const auto row = cache_row(b.k_cache, kLayer, g, p);
      for (int d = 0; d < c.hd; ++d)
        ASSERT_NEAR(row[d], b.kc[(static_cast<size_t>(g) * kMaxPos + p) * c.hd + d], 0.05) << g << " " << p;
    }
  // the other layer is untouched
  for (int p = 0; p < kMaxPos; ++p)
    for (float v : cache_row(b.k_cache, 0, 0, p)) ASSERT_EQ(v, 0.0f);
}

// Counts computed nodes only; a comparison adds 1 or 0 to the total.
int count_ops(ggml_cgraph* gf, ggml_op op) {
  int n = 0;
  for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) n += ggml_graph_node(gf, i)->op == op;
  return n;
}

TEST(AttentionBlock, GraphShape) {
  // Shared heads are never repeated, whatever the family's gqa setting: flash attention and
  // the products both broadcast them, so a step reads the cache in place.
  struct Case {
    int n_kv;
    uint32_t gqa;
    bool flash;
  };
  const Case cases[] = {{4, 0, false}, {4, 1, true},  {4, 2, true}, {4, 2, false}, {2, 0, false},
                        {2, 1, true},  {2, 2, false}, {2, 2, true}, {2, 0, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "n_kv=" << k.n_kv << " gqa=" << k.gqa << " flash=" << k.flash);
    Config c{"shape"};
    c.n_kv = k.n_kv;
    c.gqa = k.gqa;
    c.flash = k.flash;
    Block b(c);
    // Created without tensor data: the graph is only built and inspected, never computed.
    ggml_context* g = ggml_init({16 * 1024 * 1024, nullptr, true});
    ggml_cgraph* gf = ggml_new_graph(g);
    ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, kWidth, 2);
    ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, 2);
    ggml_tensor* mask = ggml_new_tensor_2d(g, k.flash ? GGML_TYPE_F16 : GGML_TYPE_F32, 2, 2);
    const core_attn_inputs in{.positions = pos, .mask = mask, .k_cache = b.k_cache, .v_cache = b.v_cache};
    ggml_build_forward_expand(gf, core_attn_block(g, gf, x, b.weights(), in, b.params()));
    EXPECT_EQ(count_ops(gf, GGML_OP_REPEAT), 0);
    EXPECT_EQ(count_ops(gf, GGML_OP_FLASH_ATTN_EXT), k.flash ? 1 : 0);
    EXPECT_EQ(count_ops(gf, GGML_OP_CPY), 2);  // the two cache writes
    EXPECT_EQ(count_ops(gf, GGML_OP_SET_ROWS), 0);
    ggml_free(g);
  }
}

TEST(AttentionBlock, DebugOutputsOfOneLayer) {
  Config c{"dump"};
  c.cache = GGML_TYPE_Q8_0;
  c.hd = 32;
  Block b(c);
  for (int layer : {0, 1}) {
    // Set just for the time the block is built, and removed at once so that later graphs in this
    // process do not get the extra outputs.
    setenv("SONUS_CORE_ATTN_DUMP_FA_LAYER", "1", 1);
    ggml_context* g = ggml_init({16 * 1024 * 1024, nullptr, true});
    ggml_cgraph* gf = ggml_new_graph(g);
    ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, kWidth, 2);
    ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, 2);
    const core_attn_inputs in{.positions = pos, .k_cache = b.k_cache, .v_cache = b.v_cache, .layer = layer};
    // The returned tensor is not added to the graph here, so whatever is found below was put into
    // the graph by the block itself.
    core_attn_block(g, gf, x, b.weights(), in, b.params());
    unsetenv("SONUS_CORE_ATTN_DUMP_FA_LAYER");
    for (const char* name : {"DBG_Q_post_rope", "DBG_Kfull", "DBG_Vfull", "DBG_fa_out", "DBG_fa_reshaped"}) {
      ggml_tensor* t = ggml_graph_get_tensor(gf, name);
      // The variable names layer 1, so the outputs must exist for that layer and be absent for
      // layer 0.
      EXPECT_EQ(t != nullptr, layer == 1) << name << " layer " << layer;
      // Matches the full K and V only. They have to come out as floats although the cache stores
      // q8_0.
      if (t && std::string(name).find("full") != std::string::npos) {
        EXPECT_EQ(t->type, GGML_TYPE_F32);
      }
    }
    // the quantised cache was written by row set at the positions
    EXPECT_EQ(count_ops(gf, GGML_OP_SET_ROWS), 2);
    ggml_free(g);
  }
}

TEST(KvCacheWrite, CopyOrRowSet) {
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    const int hd = 32, heads = 2, T = 2;
    ggml_context* g = ggml_init({16 * 1024 * 1024, nullptr, false});
    ggml_tensor* kc = ggml_new_tensor_4d(g, type, hd, 8, heads, 2);
    ggml_tensor* vc = ggml_new_tensor_4d(g, type, hd, 8, heads, 2);
    std::memset(kc->data, 0, ggml_nbytes(kc));
    std::memset(vc->data, 0, ggml_nbytes(vc));
    const auto kv = random_values(hd * T * heads, 3, 1.0f);
    ggml_tensor* k = ggml_new_tensor_3d(g, GGML_TYPE_F32, hd, T, heads);
    ggml_tensor* v = ggml_new_tensor_3d(g, GGML_TYPE_F32, hd, T, heads);
    std::memcpy(k->data, kv.data(), kv.size() * sizeof(float));
    std::memcpy(v->data, kv.data(), kv.size() * sizeof(float));
    ggml_tensor* idx = positions_of(g, {6, 2});
    ggml_cgraph* gf = ggml_new_graph(g);
    // Writes to layer 1 with n_past = 3 and indices {6, 2}, so the row numbers reveal which of the
    // two was used. The return value says whether the indices were.
    const bool indexed = kv_cache_write(g, gf, k, v, kc, vc, 1, 3, T, idx);
    EXPECT_EQ(indexed, type == GGML_TYPE_Q8_0);
    ASSERT_EQ(ggml_graph_compute_with_ctx(g, gf, 2), GGML_STATUS_SUCCESS);
    // Two tokens land in rows 3 and 4 when copied in sequence, and in rows 6 and 2 when written by
    // index.
    const int rows[2] = {indexed ? 6 : 3, indexed ? 2 : 4};
    for (int h = 0; h < heads; ++h)
      for (int t = 0; t < T; ++t) {
        const auto row = cache_row(vc, 1, h, rows[t]);
        for (int d = 0; d < hd; ++d) ASSERT_NEAR(row[d], kv[(h * T + t) * hd + d], 0.02) << h << " " << t;
      }
    ggml_free(g);
  }
}

TEST(KvCacheWriteDeathTest, QuantisedCacheNeedsIndices) {
  // This style runs the test again in a new process instead of continuing after a bare fork, which
  // matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("GGML_NO_BACKTRACE", "1", 1);
        ggml_context* g = ggml_init({16 * 1024 * 1024, nullptr, true});
        ggml_tensor* kc = ggml_new_tensor_4d(g, GGML_TYPE_F16, 32, 8, 2, 1);
        ggml_tensor* vc = ggml_new_tensor_4d(g, GGML_TYPE_Q4_0, 32, 8, 2, 1);
        ggml_tensor* k = ggml_new_tensor_3d(g, GGML_TYPE_F32, 32, 1, 2);
        kv_cache_write(g, ggml_new_graph(g), k, k, kc, vc, 0, 0, 1, nullptr);
      },
      "kv_cache_write: quant cache requires indices tensor");
}

// A branch snapshot holds the first n_past positions of every layer and head, and restoring
// it brings exactly those back (and n_past with them), whatever the element type.
TEST(KvCacheSnapshot, RestoresTheFilledPositionsOfEveryLayerAndHead) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    core_kv_cache kv;
    ASSERT_TRUE(core_kv_cache_alloc(kv, cpu, "test", type, type, 32, 8, 2, 3));  // 8 positions, 2 heads, 3 layers
    const size_t bytes = ggml_nbytes(kv.k), row = kv.k->nb[1], slab = kv.k->nb[2];
    std::vector<uint8_t> before(bytes);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, because 7 is odd. A
    // row restored to a slightly wrong place is therefore noticed.
    for (size_t i = 0; i < bytes; ++i) before[i] = static_cast<uint8_t>(i * 7 + 1);
    ggml_backend_tensor_set(kv.k, before.data(), 0, bytes);
    ggml_backend_tensor_set(kv.v, before.data(), 0, bytes);
    // Set before the snapshot, which covers this many positions; the 7 assigned later must be
    // undone by the restore.
    kv.n_past = 3;
    void* snapshot = core_kv_snapshot(kv);
    const std::vector<uint8_t> later(bytes, 0xEE);
    ggml_backend_tensor_set(kv.k, later.data(), 0, bytes);
    ggml_backend_tensor_set(kv.v, later.data(), 0, bytes);
    kv.n_past = 7;
    core_kv_restore(kv, snapshot);
    EXPECT_EQ(kv.n_past, 3);
    for (ggml_tensor* t : {kv.k, kv.v}) {
      std::vector<uint8_t> after(bytes);
      ggml_backend_tensor_get(t, after.data(), 0, bytes);
      for (size_t i = 0; i < bytes; ++i) {
        // Each head of each layer is one slab of 8 rows, of which the first 3 were saved. For f32
        // a row is 128 bytes and a slab 1024, so bytes 0 to 383 of every slab return and the rest
        // keep 0xEE.
        const bool filled = i % slab < 3 * row;
        ASSERT_EQ(after[i], filled ? before[i] : 0xEE) << ggml_get_name(t) << " byte " << i;
      }
    }
    core_kv_snapshot_free(snapshot);
    core_kv_cache_free(kv);
  }
  ggml_backend_free(cpu);
}

TEST(KvCacheType, FromStringAndEnvironment) {
  struct Case {
    const char* value;
    ggml_type def, want;
    bool warns;
  };
  // Null and empty give the default, and case does not matter. An unknown name gives f16 rather
  // than the default: "int8" with a q8_0 default yields f16. Blanks are not trimmed, so "Q8_0 "
  // counts as unknown.
  const Case cases[] = {
      {nullptr, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, false}, {"", GGML_TYPE_F32, GGML_TYPE_F32, false},
      {"f16", GGML_TYPE_F32, GGML_TYPE_F16, false},     {"F32", GGML_TYPE_F16, GGML_TYPE_F32, false},
      {"q8_0", GGML_TYPE_F16, GGML_TYPE_Q8_0, false},   {"Q4_0", GGML_TYPE_F16, GGML_TYPE_Q4_0, false},
      {"Q8_0", GGML_TYPE_F16, GGML_TYPE_Q8_0, false},   {"int8", GGML_TYPE_Q8_0, GGML_TYPE_F16, true},
      {"Q8_0 ", GGML_TYPE_F32, GGML_TYPE_F16, true},    {"f16\n", GGML_TYPE_F32, GGML_TYPE_F16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    testing::internal::CaptureStderr();
    EXPECT_EQ(core_kv_type_from_string(c.value, "voxtral", "SONUS_KV_QUANT", c.def), c.want);
    const std::string err = testing::internal::GetCapturedStderr();
    // Compares the whole of stderr, so accepted values must print nothing at all.
    EXPECT_EQ(
        err, c.warns ? std::string("voxtral: SONUS_KV_QUANT='") + c.value + "' unrecognised, defaulting to f16\n" : "");
  }

  struct Env {
    const char *all, *k, *v;
    ggml_type want_k, want_v;
  };
  // The variables for K and V alone win over the shared one: q8_0 for both with f32 for V gives a
  // q8_0 K and an f32 V.
  const Env envs[] = {{nullptr, nullptr, nullptr, GGML_TYPE_F16, GGML_TYPE_F16},
                      {"q8_0", nullptr, nullptr, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
                      {"q8_0", nullptr, "f32", GGML_TYPE_Q8_0, GGML_TYPE_F32},
                      {nullptr, "q4_0", nullptr, GGML_TYPE_Q4_0, GGML_TYPE_F16},
                      {"int8", nullptr, nullptr, GGML_TYPE_F16, GGML_TYPE_F16}};
  for (const auto& e : envs) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("SONUS_KV_QUANT", e.all);
    set("SONUS_KV_QUANT_K", e.k);
    set("SONUS_KV_QUANT_V", e.v);
    // Starts from a value that is no real type, so an output left unwritten fails the checks.
    ggml_type k = GGML_TYPE_COUNT, v = GGML_TYPE_COUNT;
    testing::internal::CaptureStderr();
    core_kv_cache_types("fam", &k, &v);
    // Captured and dropped: the unknown name in the last case prints a warning that is checked
    // above.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(k, e.want_k) << (e.all ? e.all : "-");
    EXPECT_EQ(v, e.want_v) << (e.all ? e.all : "-");
  }
  unsetenv("SONUS_KV_QUANT");
  unsetenv("SONUS_KV_QUANT_K");
  unsetenv("SONUS_KV_QUANT_V");
  for (const char* v : {"", "0"}) {
    setenv("SONUS_KV_ON_CPU", v, 1);
    EXPECT_FALSE(core_kv_on_cpu()) << v;
  }
  setenv("SONUS_KV_ON_CPU", "yes", 1);
  EXPECT_TRUE(core_kv_on_cpu());
  unsetenv("SONUS_KV_ON_CPU");
}

TEST(ResidualQuantiser, MatchesReference) {
  // Nine frames do not divide evenly among the four threads of the second call, so uneven shares
  // are covered.
  const int T = 9, dim = 6, K = 16, stages = 3;
  std::vector<std::vector<float>> embed, norms;
  std::vector<core_rvq_stage> st;
  for (int s = 0; s < stages; ++s) {
    // Later stages get smaller codewords (ranges 1, 1/2, 1/3), in keeping with the smaller
    // remainders they have to code.
    embed.push_back(random_values(K * dim, 20 + s, 1.0f / (s + 1)));
    std::vector<float> n(K);
    for (int k = 0; k < K; ++k) {
      double sq = 0;
      for (int i = 0; i < dim; ++i) sq += double(embed[s][k * dim + i]) * embed[s][k * dim + i];
      n[k] = float(sq);
    }
    norms.push_back(n);
  }
  // The stages only point into embed and norms, so both must outlive the calls below.
  for (int s = 0; s < stages; ++s) st.push_back({embed[s].data(), norms[s].data(), K, dim});
  const auto x = random_values(T * dim, 30, 1.0f);
  std::vector<int32_t> codes(T * stages, -1), shared(T * stages, -1);
  ASSERT_TRUE(core_rvq(x.data(), T, dim, st.data(), stages, codes.data()));
  ASSERT_TRUE(core_rvq(x.data(), T, dim, st.data(), stages, shared.data(), 4));
  EXPECT_EQ(shared, codes);  // frames shared among threads pick the same codes

  // nearest codeword by squared distance, stage after stage on what is left
  for (int t = 0; t < T; ++t) {
    std::vector<double> r(x.begin() + t * dim, x.begin() + (t + 1) * dim);
    for (int s = 0; s < stages; ++s) {
      int best = 0;
      double best_d = 1e300;
      for (int k = 0; k < K; ++k) {
        double dist = 0;
        for (int i = 0; i < dim; ++i) dist += (r[i] - embed[s][k * dim + i]) * (r[i] - embed[s][k * dim + i]);
        // A strict comparison, so equal distances keep the lower index.
        if (dist < best_d) {
          best_d = dist;
          best = k;
        }
      }
      EXPECT_EQ(codes[t * stages + s], best) << t << " " << s;
      // The next stage codes what this codeword left over, so one wrong choice would also shift
      // the stages after it.
      for (int i = 0; i < dim; ++i) r[i] -= embed[s][best * dim + i];
    }
  }
}

TEST(ResidualQuantiser, NearTieIsDecidedInDoublePrecision) {
  // codeword 1 is codeword 0 nudged towards the frame by 1e-7 in one element: closer by far
  // less than a float score can tell apart, so only a double-precision search picks it
  const int dim = 64;
  std::vector<float> embed = random_values(dim, 41, 1.0f), x = random_values(dim, 42, 1.0f);
  // Finds the element where the frame lies furthest above the codeword, so that a small step up
  // brings the codeword closer.
  int j = 0;
  for (int i = 0; i < dim; ++i)
    if (x[i] - embed[i] > x[j] - embed[j]) j = i;
  embed.insert(embed.end(), embed.begin(), embed.end());
  // nextafter moves at least one float step up, so the two codewords differ even if adding 1e-7
  // were lost in rounding.
  embed[dim + j] = std::nextafter(embed[j] + 1e-7f, 2.0f);
  float norm[2];
  double score[2];
  for (int k = 0; k < 2; ++k) {
    double sq = 0, dot = 0;
    for (int i = 0; i < dim; ++i) {
      sq += double(embed[k * dim + i]) * embed[k * dim + i];
      dot += double(x[i]) * embed[k * dim + i];
    }
    norm[k] = float(sq);
    // The squared distance is |x|^2 minus this score, so the larger score is the nearer codeword.
    // The norm is rounded to float first because that is the form core_rvq() receives.
    score[k] = 2 * dot - double(norm[k]);
  }
  // Makes sure the premise holds for these seeds: with the rounded norms, codeword 1 must still be
  // ahead in double precision.
  ASSERT_GT(score[1], score[0]);
  const core_rvq_stage st{embed.data(), norm, 2, dim};
  int32_t code = -1;
  ASSERT_TRUE(core_rvq(x.data(), 1, dim, &st, 1, &code));
  EXPECT_EQ(code, 1);
}

TEST(ResidualQuantiser, TiesAndBadInput) {
  // two codewords at the same distance: the lower index wins
  const float embed[] = {1, 0, -1, 0};
  const float norm[] = {1, 1};
  const float x[] = {0, 1};
  core_rvq_stage good{embed, norm, 2, 2};
  int32_t code = -1;
  ASSERT_TRUE(core_rvq(x, 1, 2, &good, 1, &code));
  EXPECT_EQ(code, 0);

  struct Case {
    const char* name;
    core_rvq_stage second;
    const char* line;
  };
  const Case cases[] = {
      {"dim", {embed, norm, 2, 3}, "core_rvq: stage 1 malformed ("},
      {"no codewords", {embed, norm, 0, 2}, "core_rvq: stage 1 malformed ("},
      {"no norms", {embed, nullptr, 2, 2}, "core_rvq: stage 1 malformed (embed="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad stage comes second behind a good one, so the unchanged codes show that all stages
    // are checked before the first code is written.
    const core_rvq_stage st[2] = {good, c.second};
    int32_t codes[2] = {-7, -7};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core_rvq(x, 1, 2, st, 2, codes));
    const std::string err = testing::internal::GetCapturedStderr();
    // Finding the text at position 0 makes this a test for a prefix; the values that follow it are
    // checked next.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_NE(err.find("dim=" + std::to_string(c.second.dim) + ", K=" + std::to_string(c.second.K) + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(codes[0], -7);  // nothing written
  }
  // missing pieces fail quietly
  testing::internal::CaptureStderr();
  // In turn: no frames pointer, a frame count of zero, no stages, and nowhere to put the codes.
  EXPECT_FALSE(core_rvq(nullptr, 1, 2, &good, 1, &code));
  EXPECT_FALSE(core_rvq(x, 0, 2, &good, 1, &code));
  EXPECT_FALSE(core_rvq(x, 1, 2, &good, 0, &code));
  EXPECT_FALSE(core_rvq(x, 1, 2, &good, 1, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
