// The engine's additions to ggml: the two operators against plain references, their
// place in the operator list, the tiled flash attention's passes over masked columns, its
// rows kept whole at any thread count, the rows over F16 caches against double sums, a
// step's layer with its threads meeting less and over inputs freed for their outputs, the
// device override and the allocation trace.

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "engine/core/whisper_encoder.h"
#include "testing/run_program.h"

namespace {

struct Ctx {
  ggml_context* ctx;
  Ctx() : ctx(ggml_init({64 * 1024 * 1024, nullptr, false})) {}
  ~Ctx() { ggml_free(ctx); }
  ggml_tensor* tensor(const std::vector<float>& v, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
    std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    return t;
  }
  std::vector<float> compute(ggml_tensor* out, int threads) {
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
    const float* p = static_cast<const float*>(out->data);
    return std::vector<float>(p, p + ggml_nelements(out));
  }
};

std::vector<float> random_values(size_t n, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Straightforward layer norm with affine weights, w and b indexed by position in the row.
std::vector<float> norm_affine_ref(const std::vector<float>& x, int64_t ne0, const std::vector<float>& w,
                                   const std::vector<float>& b, float eps) {
  std::vector<float> y(x.size());
  for (size_t r = 0; r < x.size() / ne0; ++r) {
    const float* xr = &x[r * ne0];
    double mean = 0, var = 0;
    for (int64_t i = 0; i < ne0; ++i) mean += xr[i];
    mean /= ne0;
    for (int64_t i = 0; i < ne0; ++i) var += (xr[i] - mean) * (xr[i] - mean);
    var /= ne0;
    for (int64_t i = 0; i < ne0; ++i) y[r * ne0 + i] = float((xr[i] - mean) / std::sqrt(var + eps) * w[i] + b[i]);
  }
  return y;
}

// The anti-aliased snake activation written out step by step for one channel.
std::vector<float> snake_ref(const std::vector<float>& x, int64_t T, int64_t C, const std::vector<float>& la,
                             const std::vector<float>& lb, const std::vector<float>& up, const std::vector<float>& dn) {
  std::vector<float> y(T * C);
  for (int64_t c = 0; c < C; ++c) {
    const double alpha = std::exp(double(la[c])), inv_beta = 1.0 / std::exp(double(lb[c]));
    std::vector<double> p;
    for (int i = 0; i < 5; ++i) p.push_back(x[c * T]);
    for (int64_t t = 0; t < T; ++t) p.push_back(x[c * T + t]);
    for (int i = 0; i < 5; ++i) p.push_back(x[c * T + T - 1]);
    std::vector<double> u(2 * p.size() + 10, 0.0);
    for (size_t i = 0; i < p.size(); ++i)
      for (int k = 0; k < 12; ++k) u[2 * i + k] += p[i] * 2 * up[k];
    std::vector<double> v(u.begin() + 15, u.begin() + 15 + 2 * T);
    for (auto& e : v) e += inv_beta * std::pow(std::sin(alpha * e), 2);
    std::vector<double> q;
    for (int i = 0; i < 5; ++i) q.push_back(v.front());
    q.insert(q.end(), v.begin(), v.end());
    for (int i = 0; i < 6; ++i) q.push_back(v.back());
    for (int64_t t = 0; t < T; ++t) {
      double acc = 0;
      for (int k = 0; k < 12; ++k) acc += q[2 * t + k] * dn[k];
      y[c * T + t] = float(acc);
    }
  }
  return y;
}

TEST(GgmlOperators, ExactGeluMatchesErfOnEveryLaneAndTheTail) {
  // 8-lane blocks and a scalar tail of 5, across the range where erf bends and saturates
  std::vector<float> x(8 * 40 + 5);
  for (size_t i = 0; i < x.size(); ++i) x[i] = -9.0f + 18.0f * static_cast<float>(i) / static_cast<float>(x.size() - 1);
  Ctx c;
  const std::vector<float> y = c.compute(ggml_gelu_erf(c.ctx, c.tensor(x, static_cast<int64_t>(x.size()))), 1);
  for (size_t i = 0; i < x.size(); ++i) {
    const double ref = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    EXPECT_NEAR(y[i], ref, 1e-6 * std::max(1.0, std::fabs(double(x[i])))) << "x=" << x[i];
  }
}

TEST(GgmlOperators, NewOperatorsSitAfterNormAndGlu) {
  EXPECT_STREQ(ggml_op_name(static_cast<ggml_op>(GGML_OP_NORM + 1)), "NORM_AFFINE");
  EXPECT_STREQ(ggml_op_name(static_cast<ggml_op>(GGML_OP_NORM_AFFINE + 1)), "RMS_NORM");
  EXPECT_STREQ(ggml_op_name(static_cast<ggml_op>(GGML_OP_GLU + 1)), "AA_SNAKE_BETA");
  EXPECT_EQ(GGML_OP_AA_SNAKE_BETA + 1, GGML_OP_COUNT);
  EXPECT_STREQ(ggml_op_symbol(GGML_OP_NORM_AFFINE), "w*norm(x)+b");
  EXPECT_STREQ(ggml_op_symbol(GGML_OP_AA_SNAKE_BETA), "aa_snake_beta(x, log_a, log_b, usf, dsf)");
  EXPECT_STREQ(ggml_op_name(GGML_OP_GLU), "GLU");
}

TEST(GgmlOperators, NormAffineOfEqualValuesIsTheBias) {
  Ctx c;
  const std::vector<float> bias = {0.5f, -1.0f, 2.0f, 3.25f};
  ggml_tensor* x = c.tensor({7, 7, 7, 7, -3, -3, -3, -3}, 4, 2);
  ggml_tensor* w = c.tensor({1, 2, 3, 4}, 4);
  ggml_tensor* b = c.tensor(bias, 4);
  auto y = c.compute(ggml_norm_affine(c.ctx, x, w, b, 1e-5f), 2);
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(y[r * 4 + i], bias[i]) << r << "," << i;
}

TEST(GgmlOperators, NormAffineMatchesReference) {
  struct Case {
    int64_t ne0, rows, planes;
    bool full_shape_weights;  // w and b given with x's shape: their first row applies to all rows
    int threads;
  };
  for (const Case& k :
       {Case{64, 9, 1, false, 1}, Case{384, 17, 3, false, 4}, Case{5, 3, 2, true, 3}, Case{1000, 2, 1, false, 8}}) {
    SCOPED_TRACE(testing::Message() << k.ne0 << "x" << k.rows << "x" << k.planes << " threads " << k.threads);
    Ctx c;
    const size_t n = k.ne0 * k.rows * k.planes;
    auto xv = random_values(n, 1, -3.0f, 5.0f);
    auto wv = random_values(k.full_shape_weights ? n : k.ne0, 2);
    auto bv = random_values(k.full_shape_weights ? n : k.ne0, 3);
    ggml_tensor* x = c.tensor(xv, k.ne0, k.rows, k.planes);
    ggml_tensor* w = k.full_shape_weights ? c.tensor(wv, k.ne0, k.rows, k.planes) : c.tensor(wv, k.ne0);
    ggml_tensor* b = k.full_shape_weights ? c.tensor(bv, k.ne0, k.rows, k.planes) : c.tensor(bv, k.ne0);
    auto y = c.compute(ggml_norm_affine(c.ctx, x, w, b, 1e-6f), k.threads);
    auto ref = norm_affine_ref(xv, k.ne0, wv, bv, 1e-6f);
    ASSERT_EQ(y.size(), ref.size());
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-5) << i;
  }
}

TEST(GgmlOperators, NormAffineRejectsWeightsOfAnotherWidth) {
  EXPECT_DEATH(
      {
        Ctx c;
        ggml_tensor* x = c.tensor(std::vector<float>(8, 1.0f), 4, 2);
        ggml_tensor* w = c.tensor({1, 2, 3}, 3);
        ggml_norm_affine(c.ctx, x, w, w, 1e-5f);
      },
      "ggml_are_same_shape\\(a, w\\)");
}

TEST(GgmlOperators, SnakeMatchesReference) {
  struct Case {
    int64_t T, C;
    int threads;
  };
  for (const Case& k : {Case{1, 3, 1}, Case{1, 5, 4}, Case{2, 1, 1}, Case{37, 6, 3}, Case{200, 16, 8}}) {
    SCOPED_TRACE(testing::Message() << "T=" << k.T << " C=" << k.C << " threads " << k.threads);
    Ctx c;
    auto xv = random_values(k.T * k.C, 11);
    auto la = random_values(k.C, 12, -1.0f, 1.0f);
    auto lb = random_values(k.C, 13, -1.0f, 1.0f);
    auto up = random_values(12, 14, -0.3f, 0.3f);
    auto dn = random_values(12, 15, -0.3f, 0.3f);
    ggml_tensor* out = ggml_aa_snake_beta(c.ctx, c.tensor(xv, k.T, k.C), c.tensor(la, k.C), c.tensor(lb, k.C),
                                          c.tensor(up, 12), c.tensor(dn, 12));
    EXPECT_EQ(out->ne[0], k.T);
    EXPECT_EQ(out->ne[1], k.C);
    auto y = c.compute(out, k.threads);
    auto ref = snake_ref(xv, k.T, k.C, la, lb, up, dn);
    ASSERT_EQ(y.size(), static_cast<size_t>(k.T * k.C));
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-4 * (1 + std::fabs(ref[i]))) << i;
  }
}

TEST(GgmlOperators, SnakeRequiresTwelveTaps) {
  EXPECT_DEATH(
      {
        Ctx c;
        ggml_tensor* x = c.tensor({1, 2, 3, 4}, 4);
        ggml_tensor* a = c.tensor({0}, 1);
        ggml_tensor* f = c.tensor(std::vector<float>(10, 0.1f), 10);
        c.compute(ggml_aa_snake_beta(c.ctx, x, a, a, f, f), 1);
      },
      "aa_snake_beta currently requires K=12 taps");
}

struct Q8Block {  // ggml's q8_0 block
  ggml_fp16_t d;
  int8_t qs[32];
};
static_assert(sizeof(Q8Block) == 34);

// Random q8_0 weights (m rows of k values) and n f32 columns, the columns also as the CPU
// backend quantises them for the product.
struct Q8Operands {
  int64_t k, m, n;
  std::vector<float> xv;
  std::vector<Q8Block> wq, xq;
  Q8Operands(int64_t k_, int64_t m_, int64_t n_, unsigned seed)
      : k(k_),
        m(m_),
        n(n_),
        xv(random_values(static_cast<size_t>(k * n), seed + 1)),
        wq(static_cast<size_t>(m * k / 32)),
        xq(static_cast<size_t>(n * k / 32)) {
    const auto wv = random_values(static_cast<size_t>(k * m), seed);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, wv.data(), wq.data(), 0, m, k, nullptr);
    ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(xv.data(), xq.data(), k * n);
  }
  // The products summed exactly in double precision: column c's row r at [c·m + r].
  std::vector<double> exact() const {
    const int64_t nb = k / 32;
    std::vector<double> ref(static_cast<size_t>(m * n));
    for (int64_t c = 0; c < n; ++c)
      for (int64_t r = 0; r < m; ++r) {
        double s = 0;
        for (int64_t b = 0; b < nb; ++b) {
          const Q8Block &wb = wq[r * nb + b], &xb = xq[c * nb + b];
          int dot = 0;
          for (int i = 0; i < 32; ++i) dot += wb.qs[i] * xb.qs[i];
          s += double(ggml_fp16_to_fp32(wb.d)) * ggml_fp16_to_fp32(xb.d) * dot;
        }
        ref[c * m + r] = s;
      }
    return ref;
  }
  // The CPU backend's product of the weights and `x` (k × n1 × n2).
  std::vector<float> product(const std::vector<float>& x, int64_t n1, int64_t n2, int threads) const {
    Ctx c;
    ggml_tensor* w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q8_0, k, m);
    std::memcpy(w->data, wq.data(), ggml_nbytes(w));
    return c.compute(ggml_mul_mat(c.ctx, w, c.tensor(x, k, n1, n2)), threads);
  }
};

// Attention over query tiles of 64 rows, in double precision: softmax(scale q·k + mask)·v,
// zeros for a row whose mask is closed everywhere (what the tiled pass leaves).
std::vector<float> attention_ref(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                                 const std::vector<float>& mask, int64_t D, int64_t T, int64_t H, float scale) {
  std::vector<float> y(static_cast<size_t>(D * T * H), 0.0f);
  for (int64_t h = 0; h < H; ++h)
    for (int64_t i = 0; i < T; ++i) {
      std::vector<double> s(static_cast<size_t>(T));
      double top = -INFINITY;
      for (int64_t j = 0; j < T; ++j) {
        double dot = 0;
        for (int64_t d = 0; d < D; ++d) dot += double(q[(h * T + i) * D + d]) * k[(h * T + j) * D + d];
        s[j] = scale * dot + (mask.empty() ? 0.0 : mask[i * T + j]);
        top = std::max(top, s[j]);
      }
      if (top == -INFINITY) continue;
      double sum = 0;
      for (double& e : s) sum += (e = std::exp(e - top));
      for (int64_t d = 0; d < D; ++d) {
        double acc = 0;
        for (int64_t j = 0; j < T; ++j) acc += s[j] * v[(h * T + j) * D + d];
        y[(i * H + h) * D + d] = float(acc / sum);  // [D, H, T]
      }
    }
  return y;
}

TEST(GgmlOperators, TiledFlashAttentionPassesOverClosedColumnsOnly) {
  // A window over a long input closes most tiles of every query tile; the columns open in any
  // row of a tile must all be visited, wherever they lie, and a row's bits must not depend on
  // how many threads share the tiles (fewer tiles than threads included).
  enum class Mask { kNone, kWindow, kWindowAndFarColumns, kClosedRows };
  struct Case {
    const char* name;
    int64_t T, H;
    Mask mask;
    int threads;
  };
  const Case cases[] = {
      {"no mask, tiles per thread", 150, 3, Mask::kNone, 4},
      {"window 16/4, one thread", 150, 3, Mask::kWindow, 1},
      {"window 16/4, whole tiles among threads", 150, 3, Mask::kWindow, 4},
      {"window 16/4, fewer tiles than threads", 70, 1, Mask::kWindow, 7},
      {"window and a far open column", 200, 2, Mask::kWindowAndFarColumns, 3},
      {"rows closed everywhere", 130, 2, Mask::kClosedRows, 2},
  };
  const int64_t D = 52;
  const float scale = 0.3f;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t T = k.T, H = k.H;
    const std::vector<float> qv = random_values(size_t(D * T * H), 11, -1, 1),
                             kv = random_values(size_t(D * T * H), 12, -1, 1),
                             vv = random_values(size_t(D * T * H), 13, -1, 1);
    std::vector<float> mask;
    if (k.mask != Mask::kNone) {
      mask.assign(size_t(T * T), -INFINITY);
      for (int64_t i = 0; i < T; ++i)
        for (int64_t j = std::max<int64_t>(0, i - 16); j <= std::min(T - 1, i + 4); ++j) mask[i * T + j] = 0.0f;
      if (k.mask == Mask::kWindowAndFarColumns) {
        mask[0 * T + (T - 1)] = 0.5f;   // the first row sees the last key
        mask[(T - 1) * T + 0] = -1.0f;  // and the last row the first
        mask[70 * T + 3] = 0.0f;        // inside a tile of 64 columns that is otherwise closed
      }
      if (k.mask == Mask::kClosedRows)
        for (int64_t i : {int64_t{0}, int64_t{63}, int64_t{64}, T - 1})
          std::fill(mask.begin() + i * T, mask.begin() + (i + 1) * T, -INFINITY);
    }
    auto attend = [&](int threads) {
      Ctx c;
      ggml_tensor* m = nullptr;
      if (!mask.empty()) {
        m = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, T, T);
        for (size_t i = 0; i < mask.size(); ++i) static_cast<ggml_fp16_t*>(m->data)[i] = ggml_fp32_to_fp16(mask[i]);
      }
      return c.compute(ggml_flash_attn_ext(c.ctx, c.tensor(qv, D, T, H), c.tensor(kv, D, T, H), c.tensor(vv, D, T, H),
                                           m, scale, 0.0f, 0.0f),
                       threads);
    };
    const std::vector<float> y = attend(k.threads);
    EXPECT_EQ(y, attend(1));
    const std::vector<float> ref = attention_ref(qv, kv, vv, mask, D, T, H, scale);
    ASSERT_EQ(y.size(), ref.size());
    double worst = 0;
    for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - ref[i]));
    EXPECT_LT(worst, 1e-5);
  }
}

// Attention of T query rows (D × T × H) over N F16 keys and values (D × N × Hkv, query head
// h reading key head h / (H / Hkv)) in double precision, from the f16 values the operator
// reads: mask (N × T, empty for none) scaled by the ALiBi slope of the head, an optional
// sink logit per head in the denominator, zeros for a row closed everywhere.
std::vector<float> cached_attention_ref(const std::vector<float>& q, const std::vector<ggml_fp16_t>& k,
                                        const std::vector<ggml_fp16_t>& v, const std::vector<float>& mask,
                                        const std::vector<float>& sinks, int64_t D, int64_t N, int64_t T, int64_t H,
                                        int64_t Hkv, float scale, float max_bias) {
  std::vector<float> y(static_cast<size_t>(D * H * T), 0.0f);
  const int64_t h_log2 = int64_t{1} << static_cast<int>(std::floor(std::log2(double(H))));
  const double m0 = std::pow(2.0, -max_bias / h_log2), m1 = std::pow(2.0, -(max_bias / 2.0) / h_log2);
  for (int64_t h = 0; h < H; ++h) {
    const double slope = max_bias <= 0 ? 1.0 : h < h_log2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - h_log2) + 1);
    const int64_t g = h / (H / Hkv);
    for (int64_t i = 0; i < T; ++i) {
      std::vector<double> s(static_cast<size_t>(N), -INFINITY);
      double top = sinks.empty() ? -INFINITY : sinks[h];
      for (int64_t j = 0; j < N; ++j) {
        const double m = mask.empty() ? 0.0 : slope * mask[i * N + j];
        if (m == -INFINITY) continue;
        double dot = 0;
        for (int64_t d = 0; d < D; ++d)
          dot += double(q[(h * T + i) * D + d]) * ggml_fp16_to_fp32(k[(g * N + j) * D + d]);
        s[j] = scale * dot + m;
        top = std::max(top, s[j]);
      }
      if (top == -INFINITY) continue;
      double sum = sinks.empty() ? 0.0 : std::exp(sinks[h] - top);
      for (double& e : s) sum += (e = std::exp(e - top));
      for (int64_t d = 0; d < D; ++d) {
        double acc = 0;
        for (int64_t j = 0; j < N; ++j) acc += s[j] * ggml_fp16_to_fp32(v[(g * N + j) * D + d]);
        y[(i * H + h) * D + d] = float(acc / sum);
      }
    }
  }
  return y;
}

std::vector<ggml_fp16_t> to_f16(const std::vector<float>& x) {
  std::vector<ggml_fp16_t> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = ggml_fp32_to_fp16(x[i]);
  return y;
}

ggml_tensor* f16_tensor(ggml_context* ctx, const std::vector<ggml_fp16_t>& x, int64_t ne0, int64_t ne1, int64_t ne2 = 1,
                        int64_t ne3 = 1) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, ne0, ne1, ne2, ne3);
  std::copy(x.begin(), x.end(), static_cast<ggml_fp16_t*>(t->data));
  return t;
}

double worst_difference(const std::vector<float>& y, const std::vector<float>& ref) {
  EXPECT_EQ(y.size(), ref.size());
  double worst = 0;
  for (size_t i = 0; i < y.size() && i < ref.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - ref[i]));
  return worst;
}

// One query row over 512 or more keys (a decoder's step over a long cache, its cross-attention
// over a long input): left to itself, ggml splits the keys among the threads and merges their
// partial sums, so the bits follow the thread count. Every row is summed whole by default; op
// parameter 5 asks for the split, which must then differ somewhere, or the cases would not reach it.
TEST(GgmlOperators, OneQueryOverManyKeysIsTheSameAtAnyThreadCount) {
  const int64_t D = 64, H = 4;
  for (int64_t N : {512, 1500, 4096})
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(testing::Message() << N << " keys, " << ggml_type_name(type));
      const std::vector<float> qv = random_values(size_t(D * H), 21, -1, 1),
                               kv = random_values(size_t(D * N * H), 22, -1, 1),
                               vv = random_values(size_t(D * N * H), 23, -1, 1);
      auto attend = [&](int threads, bool split) {
        Ctx c;
        auto keys = [&](const std::vector<float>& v) {
          return type == GGML_TYPE_F32 ? c.tensor(v, D, N, H) : f16_tensor(c.ctx, to_f16(v), D, N, H);
        };
        ggml_tensor* o =
            ggml_flash_attn_ext(c.ctx, c.tensor(qv, D, 1, H), keys(kv), keys(vv), nullptr, 0.125f, 0.0f, 0.0f);
        if (split) o->op_params[5] = 1;
        return c.compute(o, threads);
      };
      const std::vector<float> one = attend(1, false);
      bool split_differs = false;
      for (int threads : {2, 3, 4, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        EXPECT_EQ(attend(threads, false), one);
        split_differs |= attend(threads, true) != attend(1, true);
      }
      EXPECT_TRUE(split_differs);
    }
}

// Where the build has AVX2, F16C and FMA, rows over F16 caches sum their values in f32; the
// f16 sum ggml falls back to elsewhere rounds at every key.
double f16_cache_tolerance() { return ggml_cpu_has_avx2() && ggml_cpu_has_f16c() && ggml_cpu_has_fma() ? 1e-6 : 2e-3; }

TEST(GgmlOperators, RowsOverAnF16CacheMatchTheDoubleSumAtAnyThreadCount) {
  // A decode step's shape: few query rows over a cache of F16 keys and values. Key counts
  // below and off the vector width and over one block of keys, both head sizes, shared key
  // heads, closed keys, closed rows, ALiBi slopes and sinks. Rows summed whole keep their bits
  // at any thread count and when they share the operation with other rows; the split over
  // keys that ggml takes for one long row without that flag stays correct.
  enum class Mask { kNone, kSomeClosed, kClosedRow };
  struct Case {
    const char* name;
    int64_t D, N, T, H, Hkv;
    Mask mask;
    float max_bias;
    bool sinks;
  };
  const Case cases[] = {
      {"five keys", 64, 5, 1, 2, 2, Mask::kNone, 0.0f, false},
      {"341 keys, shared key heads, sinks", 128, 341, 1, 4, 2, Mask::kSomeClosed, 0.0f, true},
      {"600 keys, one key head", 128, 600, 1, 2, 1, Mask::kSomeClosed, 0.0f, false},
      {"three rows, one closed", 64, 37, 3, 2, 1, Mask::kClosedRow, 0.0f, false},
      {"ALiBi slopes and sinks", 64, 100, 2, 4, 2, Mask::kSomeClosed, 8.0f, true},
      {"a closed row and sinks", 128, 19, 2, 2, 2, Mask::kClosedRow, 0.0f, true},
  };
  const float scale = 0.125f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t D = c.D, N = c.N, T = c.T, H = c.H, Hkv = c.Hkv;
    const std::vector<float> qv = random_values(size_t(D * T * H), 31, -2, 2);
    const std::vector<ggml_fp16_t> kv = to_f16(random_values(size_t(D * N * Hkv), 32, -1, 1)),
                                   vv = to_f16(random_values(size_t(D * N * Hkv), 33, -1, 1));
    std::vector<float> mask;
    if (c.mask != Mask::kNone) {
      mask = random_values(size_t(N * T), 34, -1, 0.5f);
      // rising over the columns: the largest score of a long row comes late
      for (size_t i = 0; i < mask.size(); ++i) mask[i] += 8.0f * float(i % N) / float(N) - 8.0f;
      for (size_t i = 0; i < mask.size(); i += 7) mask[i] = -INFINITY;
      if (c.mask == Mask::kClosedRow) std::fill(mask.begin() + N, mask.begin() + 2 * N, -INFINITY);
      for (float& m : mask) m = ggml_fp16_to_fp32(ggml_fp32_to_fp16(m));
    }
    const std::vector<float> sinks = c.sinks ? random_values(size_t(H), 35, -1, 2) : std::vector<float>{};
    // rows [r0, r0 + n) of the queries as one operation
    auto attend = [&](int threads, bool whole, int64_t r0, int64_t n) {
      Ctx x;
      std::vector<float> qr(size_t(D * n * H));
      for (int64_t h = 0; h < H; ++h) std::copy_n(qv.begin() + (h * T + r0) * D, n * D, qr.begin() + h * n * D);
      ggml_tensor* m = nullptr;
      if (!mask.empty())
        m = f16_tensor(x.ctx, to_f16(std::vector<float>(mask.begin() + r0 * N, mask.begin() + (r0 + n) * N)), N, n);
      ggml_tensor* o = ggml_flash_attn_ext(x.ctx, x.tensor(qr, D, n, H), f16_tensor(x.ctx, kv, D, N, Hkv),
                                           f16_tensor(x.ctx, vv, D, N, Hkv), m, scale, c.max_bias, 0.0f);
      if (!sinks.empty()) ggml_flash_attn_ext_add_sinks(o, x.tensor(sinks, H));
      if (!whole) o->op_params[5] = 1;  // ggml's split over the keys
      return x.compute(o, threads);
    };
    const std::vector<float> ref = cached_attention_ref(qv, kv, vv, mask, sinks, D, N, T, H, Hkv, scale, c.max_bias);
    const std::vector<float> one = attend(1, true, 0, T);
    EXPECT_LT(worst_difference(one, ref), f16_cache_tolerance());
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(attend(threads, true, 0, T), one);
      EXPECT_LT(worst_difference(attend(threads, false, 0, T), ref), f16_cache_tolerance());
    }
    for (int64_t r = 0; T > 1 && r < T; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(attend(3, true, r, 1), std::vector<float>(one.begin() + r * H * D, one.begin() + (r + 1) * H * D));
    }
    // ggml's own path, what the builds without the vector rows run
    ggml_cpu_set_flash_attn_decode_rows(false);
    EXPECT_LT(worst_difference(attend(2, true, 0, T), ref), 2e-3);
    ggml_cpu_set_flash_attn_decode_rows(true);
  }
}

// q8_0 weights times f32 columns: every kernel of the interleaved product this CPU runs
// (the portable byte kernel on any, which holds the VNNI kernels' offsets and their tiles of
// 32 rows by six columns) and ggml's own against the exact sum of the quantised values. Each
// kernel this CPU lacks is named with what it needs. Row counts off the groups of sixteen and
// the chunks of 32 (one row included), one block per row and blocks past the chunks, column
// counts off the tiles of three and of six, from one to 512, activations of three
// dimensions, thread counts that split the columns too, column counts below the interleaved
// product's floor, and a weight block of -128 (a value ggml's quantiser never writes but a
// file may hold).
TEST(GgmlOperators, Q8ProductMatchesTheQuantisedValues) {
  struct Case {
    int64_t k, m, n1, n2;
    int threads;
  };
  std::vector<int> paths;
  for (int p = 0; p < GGML_Q8_0_TILES_PATHS; ++p) {
    if (ggml_cpu_q8_0_tiles_path_available(p)) {
      paths.push_back(p);
      std::printf("[ q8_0     ] %s: runs\n", ggml_cpu_q8_0_tiles_path_name(p));
    } else {
      std::printf("[ q8_0     ] %s: skipped, this CPU or build lacks %s\n", ggml_cpu_q8_0_tiles_path_name(p),
                  ggml_cpu_q8_0_tiles_path_needs(p));
    }
  }
  for (const Case& k : {Case{64, 13, 50, 1, 1}, Case{96, 40, 55, 1, 3}, Case{32, 16, 48, 1, 1}, Case{128, 67, 16, 3, 4},
                        Case{256, 100, 123, 1, 8}, Case{64, 24, 5, 1, 2}, Case{32, 1, 49, 1, 1}, Case{160, 17, 1, 1, 2},
                        Case{96, 33, 47, 1, 3}, Case{1056, 31, 57, 1, 2}, Case{64, 45, 512, 1, 8},
                        Case{32, 70, 97, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << "k=" << k.k << " m=" << k.m << " n=" << k.n1 << "x" << k.n2 << " threads "
                                    << k.threads);
    Q8Operands q(k.k, k.m, k.n1 * k.n2, 21);
    for (int8_t& v : q.wq[q.wq.size() - 1].qs) v = -128;
    const std::vector<double> ref = q.exact();
    for (int p = -1; p < static_cast<int>(paths.size()); ++p) {
      SCOPED_TRACE(p < 0 ? "ggml" : ggml_cpu_q8_0_tiles_path_name(paths[p]));
      ggml_cpu_set_q8_0_tiles(p >= 0);
      if (p >= 0) {
        ASSERT_TRUE(ggml_cpu_set_q8_0_tiles_path(paths[p]));
      }
      const auto y = q.product(q.xv, k.n1, k.n2, k.threads);
      ggml_cpu_set_q8_0_tiles(true);
      ggml_cpu_set_q8_0_tiles_path(-1);
      ASSERT_EQ(y.size(), ref.size());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-4 * (1 + std::fabs(ref[i]))) << i;
    }
  }
}

// q8_0 weights times two to eight columns (a beam's branches): the one-row-against-all-columns
// product must give each column bit for bit what the column alone gives, and ggml's own path
// for those columns, and both the exact sum of the quantised values. A column alone takes the
// streamed one-column product, which must give bit for bit ggml's single dot: a decoding
// state's step is the same whether it ran alone or batched with others.
// Blocks of one value past the other, row counts off the chunks of sixteen and fewer rows
// than threads, activations of three dimensions, a column count past the product's ceiling,
// and a weight block of -128 (a value ggml's quantiser never writes but a file may hold).
// Each row's scale products are made eight blocks at a time: block counts below eight, at
// eight, past it with a remainder (13, 19) and at the product's ceiling of 512.
TEST(GgmlOperators, Q8ProductOfFewColumnsIsEachColumnAlone) {
  struct Case {
    int64_t k, m, n1, n2;
    int threads;
  };
  for (const Case& k : {Case{32, 17, 2, 1, 1}, Case{96, 40, 3, 1, 3}, Case{1024, 100, 4, 1, 8}, Case{64, 5, 5, 1, 8},
                        Case{256, 33, 2, 3, 2}, Case{128, 64, 7, 1, 4}, Case{64, 130, 4, 2, 3}, Case{64, 24, 9, 1, 2},
                        Case{416, 40, 6, 1, 2}, Case{608, 21, 8, 1, 1}, Case{16384, 5, 8, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << "k=" << k.k << " m=" << k.m << " n=" << k.n1 << "x" << k.n2 << " threads "
                                    << k.threads);
    const int64_t n = k.n1 * k.n2;
    Q8Operands q(k.k, k.m, n, 31);
    for (int8_t& v : q.wq[0].qs) v = -128;
    const std::vector<double> ref = q.exact();
    auto product = [&](const std::vector<float>& x, int64_t n1, int64_t n2, bool few) {
      ggml_cpu_set_q8_0_few_columns(few);
      std::vector<float> y = q.product(x, n1, n2, k.threads);
      ggml_cpu_set_q8_0_few_columns(true);
      return y;
    };
    const std::vector<float> ours = product(q.xv, k.n1, k.n2, true), ggmls = product(q.xv, k.n1, k.n2, false);
    ASSERT_EQ(ours.size(), ref.size());
    for (int64_t c = 0; c < n; ++c) {
      const std::vector<float> column(q.xv.begin() + c * k.k, q.xv.begin() + (c + 1) * k.k);
      const std::vector<float> alone = product(column, 1, 1, true);
      ggml_cpu_set_q8_0_matvec(false);
      const std::vector<float> dot = product(column, 1, 1, true);
      ggml_cpu_set_q8_0_matvec(true);
      for (int64_t r = 0; r < k.m; ++r) {
        const size_t i = static_cast<size_t>(c * k.m + r);
        ASSERT_EQ(alone[static_cast<size_t>(r)], dot[static_cast<size_t>(r)]) << "column " << c << " row " << r;
        ASSERT_EQ(ours[i], alone[static_cast<size_t>(r)]) << "column " << c << " row " << r;
        ASSERT_EQ(ours[i], ggmls[i]) << "column " << c << " row " << r;
        ASSERT_NEAR(ours[i], ref[i], 1e-4 * (1 + std::fabs(ref[i]))) << "column " << c << " row " << r;
      }
    }
  }
}

// One decoder layer of a one-row step, built as the engine builds it, with the threads
// meeting less (each quantising a one-column product's column itself, the gate and up
// products in one loop, the two cache writes as one with each head's row copied by a
// thread of its own, the residual sum joined to the norm after it, the attention starting
// without a meeting) and meeting at every operation:
// every output bit for bit the same at 1, 2, 3 and 8 threads. Cases with widths off the
// chunks of sixteen rows, past the chunk ceiling and at the quantising ceiling of 512
// blocks, and joins the graph must refuse: an up product reading the gate's output, a
// value write reading the key write's rows, products of several columns or f32 weights.
TEST(GgmlOperators, StepLayerMeetingLessIsTheSameAtAnyThreadCount) {
  struct Case {
    const char* what;
    int64_t d, ff;
    bool chained;    // the up product reads the gate's output (ff == d), the value write the key write's rows
    int64_t cols;    // query rows (one: a step)
    ggml_type type;  // of the products' weights
  };
  const int64_t hd = 32, heads = 4, kv_heads = 2, past = 40, ctx_len = 64;
  for (const Case& k : {Case{"a step", hd * heads, 96, false, 1, GGML_TYPE_Q8_0},
                        Case{"rows off the chunks", hd * heads, 37, false, 1, GGML_TYPE_Q8_0},
                        Case{"past the chunk ceiling", hd * heads, 4100, false, 1, GGML_TYPE_Q8_0},
                        Case{"the widest column quantised alone", 16384, 64, false, 1, GGML_TYPE_Q8_0},
                        Case{"chained", hd * heads, hd * heads, true, 1, GGML_TYPE_Q8_0},
                        Case{"three rows", hd * heads, 96, false, 3, GGML_TYPE_Q8_0},
                        Case{"f32 weights", hd * heads, 96, false, 1, GGML_TYPE_F32}}) {
    SCOPED_TRACE(k.what);
    const int64_t d = k.d, T = k.cols, qkv = hd * (heads + 2 * kv_heads);
    const auto xv = random_values(size_t(d * T), 41, -1, 1), av = random_values(size_t(d * T), 42, -1, 1);
    const auto nw = random_values(size_t(d), 43, 0.5f, 1.5f);
    const auto wqkv = random_values(size_t(d * qkv), 44, -0.2f, 0.2f),
               wg = random_values(size_t(d * k.ff), 45, -0.2f, 0.2f);
    const auto wu = random_values(size_t((k.chained ? k.ff : d) * k.ff), 46, -0.2f, 0.2f);
    const auto wd = random_values(size_t(k.ff * d), 47, -0.2f, 0.2f);
    const auto cache = random_values(size_t(hd * ctx_len * kv_heads), 48, -1, 1);
    struct Out {
      std::vector<float> y, attn;
      std::vector<ggml_fp16_t> kc, vc;
    };
    auto run = [&](int threads, bool fewer) {
      Ctx c;
      auto weights = [&](const std::vector<float>& v, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ggml_new_tensor_2d(c.ctx, k.type, ne0, ne1);
        if (k.type == GGML_TYPE_F32)
          std::memcpy(t->data, v.data(), ggml_nbytes(t));
        else
          ggml_quantize_chunk(k.type, v.data(), t->data, 0, ne1, ne0, nullptr);
        return t;
      };
      auto f16_cache = [&]() {
        ggml_tensor* t = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F16, hd, ctx_len, kv_heads);
        ggml_fp32_to_fp16_row(cache.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
        return t;
      };
      ggml_tensor *kc = f16_cache(), *vc = f16_cache();
      ggml_tensor* s = ggml_add(c.ctx, c.tensor(xv, d, T), c.tensor(av, d, T));  // the residual sum
      ggml_tensor* h = ggml_mul(c.ctx, ggml_rms_norm(c.ctx, s, 1e-6f), c.tensor(nw, d));
      ggml_tensor* P = ggml_mul_mat(c.ctx, weights(wqkv, d, qkv), h);
      auto heads_at = [&](int64_t first, int64_t n) {  // hd × T × n, as the cache rows lie
        return ggml_permute(c.ctx,
                            ggml_view_3d(c.ctx, P, hd, n, T, hd * sizeof(float), P->nb[1], first * hd * sizeof(float)),
                            0, 2, 1, 3);
      };
      auto rows = [&](ggml_tensor* cache_t, int64_t at) {
        return ggml_view_3d(c.ctx, cache_t, hd, T, kv_heads, cache_t->nb[1], cache_t->nb[2], at * cache_t->nb[1]);
      };
      ggml_tensor* kw = ggml_cpy(c.ctx, heads_at(heads, kv_heads), rows(kc, past));
      // chained: the values written from the key rows just written, so the writes must not meet as one
      ggml_tensor* vw =
          ggml_cpy(c.ctx, k.chained ? rows(kc, past) : heads_at(heads + kv_heads, kv_heads), rows(vc, past));
      ggml_tensor* q = heads_at(0, heads);
      if (T > 1) q = ggml_cont(c.ctx, q);
      ggml_tensor* fa = ggml_flash_attn_ext(
          c.ctx, q, ggml_view_3d(c.ctx, kc, hd, past + T, kv_heads, kc->nb[1], kc->nb[2], 0),
          ggml_view_3d(c.ctx, vc, hd, past + T, kv_heads, vc->nb[1], vc->nb[2], 0), nullptr, 0.2f, 0.0f, 0.0f);
      ggml_tensor* g = ggml_mul_mat(c.ctx, weights(wg, d, k.ff), h);
      ggml_tensor* u = ggml_mul_mat(c.ctx, weights(wu, k.chained ? k.ff : d, k.ff), k.chained ? g : h);
      ggml_tensor* y = ggml_add(c.ctx, s, ggml_mul_mat(c.ctx, weights(wd, k.ff, d), ggml_swiglu_split(c.ctx, g, u)));
      ggml_cgraph* gf = ggml_new_graph(c.ctx);
      ggml_build_forward_expand(gf, kw);
      ggml_build_forward_expand(gf, vw);
      ggml_build_forward_expand(gf, fa);
      ggml_build_forward_expand(gf, y);
      ggml_cpu_set_fewer_meetings(fewer);
      EXPECT_EQ(ggml_graph_compute_with_ctx(c.ctx, gf, threads), GGML_STATUS_SUCCESS);
      ggml_cpu_set_fewer_meetings(true);
      auto f32 = [](const ggml_tensor* t) {
        const float* p = static_cast<const float*>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
      };
      auto f16 = [](const ggml_tensor* t) {
        const ggml_fp16_t* p = static_cast<const ggml_fp16_t*>(t->data);
        return std::vector<ggml_fp16_t>(p, p + ggml_nelements(t));
      };
      return Out{f32(y), f32(fa), f16(kc), f16(vc)};
    };
    const Out plain = run(1, false);
    for (int threads : {1, 2, 3, 8})
      for (bool fewer : {true, false}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << (fewer ? "meeting less" : "meeting always"));
        const Out o = run(threads, fewer);
        EXPECT_EQ(o.y, plain.y);
        EXPECT_EQ(o.attn, plain.attn);
        EXPECT_EQ(o.kc, plain.kc);
        EXPECT_EQ(o.vc, plain.vc);
      }
  }
}

// Operations that skip a meeting over inputs freed for their outputs. ggml's allocator may
// lay a norm's output over the terms of the residual sum before it, free once the sum is
// done, at any offset; laid by hand, a one-column product's output may lie over its column,
// which ggml's own way quantises before its threads meet. Then no thread may write its rows
// before every thread has read what it needs of the inputs. A long one-row norm first keeps
// thread 0 busy while the others fall asleep in the meeting after it, so thread 0 is well
// ahead of them. Each layout many times over, the same bits at 8 threads as at 1: the
// output, and the sum where the norm leaves it.
TEST(GgmlOperators, OperationsMeetingLessReadTheirInputsBeforeTheyAreOverwritten) {
  struct Case {
    const char* what;
    bool product;                        // a one-column q8_0 product of x (d × rows weights), else x + y and its norm
    int64_t rows;                        // of the sum, or of the product's output
    int64_t x_at, y_at, sum_at, out_at;  // in floats from the start of one arena
  };
  const int64_t d = 256;
  for (const Case& k : {Case{"apart", false, 64, 0, 64 * d, 128 * d, 192 * d},
                        Case{"the norm over the addend a row on", false, 64, 0, 65 * d, 130 * d, 64 * d},
                        Case{"the norm over the first term half a row on", false, 64, d / 2, 65 * d, 130 * d, 0},
                        Case{"the sum and the norm in place of the first term", false, 64, 0, 64 * d, 0, 0},
                        Case{"one row, the norm over the addend half a row on", false, 1, 0, 2 * d, 4 * d, 3 * d / 2},
                        Case{"a product apart from its column", true, 512, 0, 0, 0, d},
                        Case{"a product over its column", true, 512, 64, 0, 0, 0}}) {
    SCOPED_TRACE(k.what);
    const int64_t n = d * (k.product ? 1 : k.rows), out_n = k.product ? k.rows : n;
    const auto xv = random_values(size_t(n), 51, -1, 1), yv = random_values(size_t(n), 52, -1, 1);
    const auto wv = random_values(size_t(k.product ? d * k.rows : d), 53, 0.5f, 1.5f);
    const auto longv = random_values(size_t(1) << 18, 54);
    std::vector<float> arena(size_t(std::max({k.x_at + n, k.y_at + n, k.sum_at + n, k.out_at + out_n})));
    auto run = [&](int threads) {
      Ctx c;
      std::fill(arena.begin(), arena.end(), 0.0f);
      std::copy(xv.begin(), xv.end(), arena.begin() + k.x_at);
      ggml_tensor* lone = ggml_rms_norm(c.ctx, c.tensor(longv, int64_t(longv.size())), 1e-6f);
      ggml_tensor* x = c.tensor(xv, d, n / d);
      x->data = arena.data() + k.x_at;
      ggml_tensor *sum = nullptr, *out = nullptr;
      if (k.product) {
        ggml_tensor* w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q8_0, d, k.rows);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, wv.data(), w->data, 0, k.rows, d, nullptr);
        out = ggml_mul_mat(c.ctx, w, x);
      } else {
        std::copy(yv.begin(), yv.end(), arena.begin() + k.y_at);
        ggml_tensor* y = c.tensor(yv, d, k.rows);
        y->data = arena.data() + k.y_at;
        sum = ggml_add(c.ctx, x, y);
        sum->data = arena.data() + k.sum_at;
        out = ggml_mul(c.ctx, ggml_rms_norm(c.ctx, sum, 1e-6f), c.tensor(wv, d));
      }
      out->data = arena.data() + k.out_at;
      ggml_cgraph* gf = ggml_new_graph(c.ctx);
      ggml_build_forward_expand(gf, lone);
      ggml_build_forward_expand(gf, out);
      EXPECT_EQ(ggml_graph_compute_with_ctx(c.ctx, gf, threads), GGML_STATUS_SUCCESS);
      std::vector<float> got(arena.begin() + k.out_at, arena.begin() + k.out_at + out_n);
      if (sum && k.sum_at != k.out_at) got.insert(got.end(), arena.begin() + k.sum_at, arena.begin() + k.sum_at + n);
      return got;
    };
    const std::vector<float> plain = run(1);
    int differing = 0;
    for (int i = 0; i < 40; ++i) differing += run(8) != plain;
    EXPECT_EQ(differing, 0) << "of 40 runs at 8 threads";
  }
}

// f32 weights (k × m, batches w2 × w3) times f32 columns (k × n, batches x2 × x3), each
// column `stride` values from the one before and `gap` columns left over between batches.
struct F32Product {
  int64_t k, m, n, w2, w3, x2, x3;
  int64_t stride, gap;  // 0: k, none
  int64_t col_stride() const { return stride ? stride : k; }
  int64_t batch_cols() const { return n + gap; }
  std::vector<float> wv, xv;
  F32Product(int64_t k_, int64_t m_, int64_t n_, int64_t w2_, int64_t w3_, int64_t x2_, int64_t x3_, int64_t stride_ = 0,
             int64_t gap_ = 0)
      : k(k_), m(m_), n(n_), w2(w2_), w3(w3_), x2(x2_), x3(x3_), stride(stride_), gap(gap_) {
    wv = random_values(static_cast<size_t>(k * m * w2 * w3), 31);
    xv = random_values(static_cast<size_t>(col_stride() * batch_cols() * x2 * x3), 32);
  }
  // the product node over fresh tensors in c
  ggml_tensor* build(Ctx& c) const {
    ggml_tensor* w = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, k, m, w2, w3);
    std::copy(wv.begin(), wv.end(), static_cast<float*>(w->data));
    ggml_tensor* x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, col_stride(), batch_cols(), x2, x3);
    std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
    if (stride || gap) x = ggml_view_4d(c.ctx, x, k, n, x2, x3, x->nb[1], x->nb[2], x->nb[3], 0);
    return ggml_mul_mat(c.ctx, w, x);
  }
  std::vector<float> compute(int threads, bool blas, bool* took = nullptr) const {
    ggml_cpu_set_f32_blas(blas);
    Ctx c;
    ggml_tensor* y = build(c);
    if (took) *took = ggml_cpu_f32_blas_takes(y);
    auto out = c.compute(y, threads);
    ggml_cpu_set_f32_blas(true);
    return out;
  }
  // each output's double sum and a bound on a float sum's rounding, which grows with the
  // sizes of its terms, not of the sum: a term lost or doubled is a thousand times over it
  void reference(std::vector<double>& ref, std::vector<double>& bound) const {
    ref.assign(static_cast<size_t>(m * n * x2 * x3), 0.0);
    bound.assign(ref.size(), 0.0);
    for (int64_t b3 = 0; b3 < x3; ++b3)
      for (int64_t b2 = 0; b2 < x2; ++b2)
        for (int64_t c = 0; c < n; ++c)
          for (int64_t r = 0; r < m; ++r) {
            const int64_t wb = (b3 / (x3 / w3)) * w2 + b2 / (x2 / w2), xb = b3 * x2 + b2;
            const float* w = &wv[static_cast<size_t>((wb * m + r) * k)];
            const float* x = &xv[static_cast<size_t>((xb * batch_cols() + c) * col_stride())];
            double s = 0, a = 0;
            for (int64_t i = 0; i < k; ++i) {
              s += double(w[i]) * x[i];
              a += std::fabs(double(w[i]) * x[i]);
            }
            const size_t at = static_cast<size_t>((xb * n + c) * m + r);
            ref[at] = s;
            bound[at] = 1e-6 * a;
          }
  }
};

// f32 weights times f32 columns, OpenBLAS's pieces and ggml's own path, against a
// double-precision sum. Pieces of the columns and of the rows (the longer side) that end off
// the kernels' tiles; few values per row (a 3×3 kernel over one channel); batches of weights
// broadcast over more batches of columns, in two dimensions, and batches with unused columns
// between them (views), with pieces that run on from one batch into the next; columns spaced
// wider than their values; products too small to share out among the threads, which stay
// with ggml's paths.
TEST(GgmlOperators, F32ProductMatchesTheDoubleSum) {
  struct Case {
    F32Product p;
    int threads;
    bool blas;  // goes to OpenBLAS
  };
  const Case cases[] = {
      {{300, 64, 2030, 1, 1, 1, 1}, 3, true},
      {{96, 3001, 200, 1, 1, 1, 1}, 8, true},
      {{256, 64, 500, 1, 1, 3, 1}, 5, true},
      {{100, 72, 3000, 1, 1, 1, 1, 120}, 4, true},
      {{9, 130, 20000, 1, 1, 1, 1}, 3, true},
      {{9, 480, 6000, 1, 1, 1, 1}, 4, true},
      {{513, 33, 2000, 1, 1, 1, 1}, 15, true},
      {{256, 96, 210, 2, 1, 8, 1}, 8, true},
      // weights of 2 × 3 batches, each read by 2 × 2 batches of columns
      {{64, 48, 300, 2, 3, 4, 6}, 8, true},
      {{256, 100, 40, 2, 3, 4, 6}, 3, true},
      // unused columns between the batches
      {{512, 64, 150, 1, 1, 8, 1, 0, 5}, 4, true},
      {{300, 64, 150, 6, 1, 12, 1, 310, 7}, 8, true},
      // weights past the L2, in two parts: one run, and batches
      {{600, 480, 1100, 1, 1, 1, 1}, 8, true},
      {{520, 512, 300, 1, 1, 4, 1}, 8, true},
      // too small to share out
      {{300, 37, 41, 1, 1, 1, 1}, 1, false},
      {{513, 20, 33, 1, 1, 1, 1}, 2, false},
      {{32, 24, 20, 1, 1, 1, 1}, 1, false},
      {{1024, 64, 32, 1, 1, 1, 1}, 4, false},
      {{9, 130, 8000, 1, 1, 1, 1}, 3, false},
  };
  for (const Case& k : cases) {
    const F32Product& p = k.p;
    SCOPED_TRACE(testing::Message() << "k=" << p.k << " m=" << p.m << "x" << p.w2 << "x" << p.w3 << " n=" << p.n << "x"
                                    << p.x2 << "x" << p.x3 << " stride " << p.stride << " gap " << p.gap << " threads "
                                    << k.threads);
    std::vector<double> ref, bound;
    p.reference(ref, bound);
    for (bool blas : {true, false}) {
      SCOPED_TRACE(blas ? "OpenBLAS" : "ggml");
      bool took = false;
      const auto y = p.compute(k.threads, blas, &took);
      EXPECT_EQ(took, blas && k.blas && ggml_cpu_f32_blas_name() != nullptr);
      ASSERT_EQ(y.size(), ref.size());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], bound[i]) << i;
    }
  }
}

// The products of the real models' convolutions, feed-forward layers and attention give the
// same bits on any number of threads: OpenBLAS rounds a product's edge tiles differently from
// its inner ones, so its pieces must not follow the thread count. Each reaches OpenBLAS, whose
// bits are not ggml's.
TEST(GgmlOperators, F32ProductIsTheSameOnAnyThreadCount) {
  if (ggml_cpu_f32_blas_name() == nullptr) GTEST_SKIP() << "no OpenBLAS in this build";
  struct Case {
    const char* name;
    F32Product p;
  };
  const Case cases[] = {
      {"a 3×3 convolution over 480 channels", {4320, 480, 800, 1, 1, 1, 1}},
      {"the first 3×3 convolution", {9, 480, 6400, 1, 1, 1, 1}},
      {"feed-forward up, 896 to 3584", {896, 3584, 65, 1, 1, 1, 1}},
      {"feed-forward down, 4096 to 1024", {4096, 1024, 100, 1, 1, 1, 1}},
      {"a 1×1 convolution over the image", {256, 256, 5008, 1, 1, 1, 1}},
      {"attention scores of 14 heads", {64, 390, 390, 14, 1, 14, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bool took = false;
    const auto one = k.p.compute(1, true, &took);
    ASSERT_TRUE(took);
    EXPECT_NE(one, k.p.compute(1, false));
    for (int threads : {2, 3, 4, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      EXPECT_EQ(k.p.compute(threads, true), one);
    }
  }
}

// The f32 columns of a permuted view (channels innermost, as a product leaves them) are those
// of its contiguous copy, in 2-D with stride and padding and in 1-D.
TEST(GgmlOperators, Im2colReadsAPermutedViewInPlace) {
  struct Case {
    int64_t c, w, h, n;
    int stride, pad;
    bool two_d;
  };
  for (const Case& k : {Case{5, 7, 6, 2, 2, 1, true}, Case{40, 9, 5, 1, 1, 0, true}, Case{6, 11, 1, 1, 1, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "channels " << k.c << " " << k.w << "x" << k.h << " stride " << k.stride
                                    << (k.two_d ? " 2-D" : " 1-D"));
    for (int threads : {1, 3}) {
      Ctx c;
      ggml_tensor* x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, k.c, k.w, k.h, k.n);
      const auto xv = random_values(static_cast<size_t>(ggml_nelements(x)), 41);
      std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
      ggml_tensor* view = k.two_d ? ggml_permute(c.ctx, x, 2, 0, 1, 3)                           // W × H × C × N
                                  : ggml_transpose(c.ctx, ggml_reshape_2d(c.ctx, x, k.c, k.w));  // W × C
      ggml_tensor* kernel = k.two_d ? ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 3, 3, k.c, 4)
                                    : ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 3, k.c, 4);
      const int s1 = k.two_d ? k.stride : 0, p1 = k.two_d ? k.pad : 0, d1 = k.two_d ? 1 : 0;
      auto cols = [&](ggml_tensor* from) {
        return ggml_im2col(c.ctx, kernel, from, k.stride, s1, k.pad, p1, 1, d1, k.two_d, GGML_TYPE_F32);
      };
      const auto in_place = c.compute(cols(view), threads);
      const auto copied = c.compute(cols(ggml_cont(c.ctx, view)), threads);
      EXPECT_EQ(in_place, copied);
    }
  }
}

// A convolution over channels-innermost values (as the one before it leaves them) reads them as
// rows of W·C values; it gives what the same convolution over their planes gives, up to the
// order of the sum, at borders, strides and odd sizes.
TEST(GgmlOperators, ConvolutionOverChannelsInnermostMatchesTheOneOverPlanes) {
  struct Case {
    int64_t c, w, h, n, out;
    int stride, pad;
  };
  for (const Case& k : {Case{24, 9, 7, 2, 16, 2, 1}, Case{5, 6, 5, 1, 7, 1, 0}, Case{8, 4, 11, 3, 4, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << k.c << " channels " << k.w << "x" << k.h << " stride " << k.stride);
    Ctx c;
    ggml_tensor* x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, k.c, k.w, k.h, k.n);
    ggml_tensor* w = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 3, 3, k.c, k.out);
    ggml_tensor* b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, k.out);
    for (auto [t, seed] : {std::pair{x, 3u}, std::pair{w, 5u}, std::pair{b, 7u}}) {
      const auto v = random_values(static_cast<size_t>(ggml_nelements(t)), seed);
      std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    }
    ggml_tensor* view = ggml_permute(c.ctx, x, 2, 0, 1, 3);  // W × H × C × N over channels-innermost values
    const auto inner = c.compute(ggml_cont(c.ctx, core_conv2d_gelu_f32(c.ctx, w, b, view, k.stride, k.pad)), 2);
    const auto planes =
        c.compute(ggml_cont(c.ctx, core_conv2d_gelu_f32(c.ctx, w, b, ggml_cont(c.ctx, view), k.stride, k.pad)), 2);
    ASSERT_EQ(inner.size(), planes.size());
    float most = 0;
    for (float v : planes) most = std::max(most, std::fabs(v));
    for (size_t i = 0; i < planes.size(); ++i) ASSERT_NEAR(inner[i], planes[i], 1e-5f * most) << "at " << i;
  }
}

// --- device choice ---

struct LogCapture {
  std::string text;
  LogCapture() {
    ggml_log_set([](ggml_log_level, const char* t, void* self) { static_cast<LogCapture*>(self)->text += t; }, this);
  }
  ~LogCapture() { ggml_log_set(nullptr, nullptr); }
};

#if defined(__linux__)
// Resident memory of the process, from /proc/self/statm.
size_t resident_bytes() {
  size_t pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Calls side by side let their compute buffers go between stages: a freed buffer must leave
// the process, whatever size was freed before it (the C library's arenas keep blocks below
// a threshold that rises with every large block freed).
TEST(GgmlBuffers, AFreedLargeBufferLeavesTheProcess) {
  ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
  auto touch_and_free = [&](size_t bytes) {
    ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(cpu, bytes);
    ASSERT_NE(b, nullptr);
    std::memset(ggml_backend_buffer_get_base(b), 1, bytes);
    ggml_backend_buffer_free(b);
  };
  touch_and_free(size_t{24} << 20);  // raises the library's threshold past the next blocks
  const size_t before = resident_bytes();
  std::vector<ggml_backend_buffer_t> held;
  for (size_t bytes : {size_t{1} << 20, size_t{3} << 20, size_t{8} << 20, size_t{8} << 20}) {
    held.push_back(ggml_backend_buft_alloc_buffer(cpu, bytes));
    ASSERT_NE(held.back(), nullptr);
    std::memset(ggml_backend_buffer_get_base(held.back()), 1, bytes);
  }
  EXPECT_GT(resident_bytes(), before + (size_t{16} << 20));
  for (ggml_backend_buffer_t b : held) ggml_backend_buffer_free(b);
  EXPECT_LT(resident_bytes(), before + (size_t{2} << 20));
}
#endif

TEST(GgmlDevice, OverrideByNameFallsBackWithAWarning) {
  struct Case {
    const char* value;  // null: unset
    const char* expected_line;
    bool warns;
  };
  const Case cases[] = {
      {"cpu", "ggml_backend_init_best: SONUS_GGML_DEVICE=cpu -> CPU (", false},
      {"CPU", "ggml_backend_init_best: SONUS_GGML_DEVICE=CPU -> CPU (", false},
      {"CPUX", "ggml_backend_init_best: SONUS_GGML_DEVICE='CPUX' not found, falling back to best device", true},
      {"cp", "ggml_backend_init_best: SONUS_GGML_DEVICE='cp' not found, falling back to best device", true},
      {"Vulkan0", "ggml_backend_init_best: SONUS_GGML_DEVICE='Vulkan0' not found, falling back to best device", true},
      {"", "ggml_backend_init_best: selected device CPU (", false},
      {nullptr, "ggml_backend_init_best: selected device CPU (", false},
  };
  setenv("GGML_DISABLE_VULKAN", "1", 1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    if (k.value)
      setenv("SONUS_GGML_DEVICE", k.value, 1);
    else
      unsetenv("SONUS_GGML_DEVICE");
    std::string log;
    ggml_backend_t backend;
    {
      LogCapture cap;
      backend = ggml_backend_init_best();
      log = cap.text;
    }
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(ggml_backend_is_cpu(backend));
    EXPECT_NE(log.find(k.expected_line), std::string::npos) << log;
    EXPECT_EQ(log.find("not found") != std::string::npos, k.warns) << log;
    if (k.warns) {
      EXPECT_NE(log.find("ggml_backend_init_best: selected device CPU ("), std::string::npos) << log;
    }
    ggml_backend_free(backend);
  }
  unsetenv("SONUS_GGML_DEVICE");
  unsetenv("GGML_DISABLE_VULKAN");
}

// --- allocation trace (read once per process, so each case runs in a probe process) ---

std::vector<std::string> trace_lines(const std::string& err, const std::string& kind) {
  std::vector<std::string> out;
  size_t at = 0;
  const std::string head = "ggml-alloc: [TRACE] " + kind + " ";
  while ((at = err.find(head, at)) != std::string::npos) {
    if (at == 0 || err[at - 1] == '\n') out.push_back(err.substr(at, err.find('\n', at) - at));
    at += head.size();
  }
  return out;
}

const std::string kProbe = std::string(QUORLE_BINARY_DIR) + "/engine/engine_ggml_probe";

TEST(GgmlAllocTrace, TracesTheFirstPassesUpToTheLimit) {
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    Env env;
    int traced;
  };
  const Case cases[] = {
      {"limit 2", {{"SONUS_GGML_ALLOC_TRACE", "1"}, {"SONUS_GGML_ALLOC_TRACE_MAX_PASSES", "2"}}, 2},
      {"no limit", {{"SONUS_GGML_ALLOC_TRACE", "1"}, {"SONUS_GGML_ALLOC_TRACE_MAX_PASSES", std::nullopt}}, 4},
      {"limit 0", {{"SONUS_GGML_ALLOC_TRACE", "1"}, {"SONUS_GGML_ALLOC_TRACE_MAX_PASSES", "0"}}, 0},
      {"negative limit", {{"SONUS_GGML_ALLOC_TRACE", "1"}, {"SONUS_GGML_ALLOC_TRACE_MAX_PASSES", "-3"}}, 0},
      {"empty switch", {{"SONUS_GGML_ALLOC_TRACE", ""}, {"SONUS_GGML_ALLOC_TRACE_MAX_PASSES", "2"}}, 0},
      {"unset switch", {{"SONUS_GGML_ALLOC_TRACE", std::nullopt}}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // four passes over two allocators
    auto run = quorle::testing::run_program({kProbe, "alloc-passes", "4"}, k.env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto passes = trace_lines(run.err, "PASS");
    auto ends = trace_lines(run.err, "PASS_END");
    ASSERT_EQ(static_cast<int>(passes.size()), k.traced) << run.err;
    ASSERT_EQ(static_cast<int>(ends.size()), k.traced);
    for (int i = 0; i < k.traced; ++i) {
      EXPECT_EQ(passes[i].rfind("ggml-alloc: [TRACE] PASS pass=" + std::to_string(i) + " n_nodes=", 0), 0u);
      EXPECT_EQ(ends[i], "ggml-alloc: [TRACE] PASS_END pass=" + std::to_string(i));
    }
  }
}

TEST(GgmlAllocTrace, NamesEachAllocationAndRelease) {
  auto run = quorle::testing::run_program(
      {kProbe, "alloc-passes", "1"}, {{"SONUS_GGML_ALLOC_TRACE", "1"}, {"SONUS_GGML_ALLOC_TRACE_MAX_PASSES", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto has = [&](const std::string& kind, const std::string& text) {
    for (const auto& l : trace_lines(run.err, kind)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // the probe's graph: x -> sqr (in place) -> norm_affine (never in place) -> rms_norm (in place) -> scale
  EXPECT_TRUE(has("ALLOC", "node=x op=NONE buf=0 chunk=0 offset=")) << run.err;
  EXPECT_TRUE(has("ALLOC_REUSE", "node=sq op=SQR buf=0 chunk=0")) << run.err;
  EXPECT_TRUE(has("ALLOC_REUSE", "inplace_from=x view_src=-")) << run.err;
  EXPECT_TRUE(has("ALLOC", "node=na op=NORM_AFFINE ")) << run.err;
  EXPECT_FALSE(has("ALLOC_REUSE", "node=na ")) << run.err;
  EXPECT_TRUE(has("ALLOC_REUSE", "node=rn op=RMS_NORM ")) << run.err;
  EXPECT_TRUE(has("ALLOC_REUSE", "inplace_from=na view_src=-")) << run.err;
  EXPECT_TRUE(has("FREE", "node=sq buf=0 chunk=0 offset=")) << run.err;
  EXPECT_TRUE(has("FREE_SKIP_OUTPUT", "node=rn ")) << run.err;
  EXPECT_TRUE(has("ALLOC", "node=out op=SCALE ")) << run.err;
}

#if defined(__linux__)
// OpenBLAS starts with one thread (its pool never started: only the probe's own thread), and
// the setting made for that is gone again from the environment that programs started from
// the engine's get. What a user set is kept, in the library and the environment; and where
// the user, or another library in the process later, asks OpenBLAS for more threads, the
// products still run on one: its other threads spend no time on them.
TEST(GgmlOpenBlas, StartsWithOneThreadAndKeepsWhatTheUserSet) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* raise;   // OpenBLAS's threads as another library sets them after the start; "0": left
    std::string kernel;  // at the end of the BLAS name; empty: any
    std::string threads, coretype;
  };
  const Case cases[] = {
      {"nothing set", {{"OPENBLAS_NUM_THREADS", std::nullopt}, {"OPENBLAS_CORETYPE", std::nullopt}}, "0", "", "-", "-"},
      {"the user's kernel", {{"OPENBLAS_NUM_THREADS", std::nullopt}, {"OPENBLAS_CORETYPE", "Prescott"}}, "0", "Prescott",
       "-", "Prescott"},
      {"the user's threads", {{"OPENBLAS_NUM_THREADS", "4"}, {"OPENBLAS_CORETYPE", std::nullopt}}, "4", "", "4", "-"},
      {"another library's threads", {{"OPENBLAS_NUM_THREADS", std::nullopt}, {"OPENBLAS_CORETYPE", std::nullopt}}, "4",
       "", "-", "-"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto run = quorle::testing::run_program({kProbe, "blas", k.raise}, k.env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_NE(run.out.find("blas=OpenBLAS "), std::string::npos) << run.out;
    if (!k.kernel.empty()) {
      EXPECT_NE(run.out.find(" " + k.kernel + "\n"), std::string::npos) << run.out;
    }
    if (k.threads == "-") {
      EXPECT_NE(run.out.find("threads=1\n"), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("OPENBLAS_NUM_THREADS=" + k.threads + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("OPENBLAS_CORETYPE=" + k.coretype + "\n"), std::string::npos) << run.out;
    // about 100 ms of work on the probe's own thread; on four, the others would take most
    const auto at = run.out.find("others_cpu_ms=");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_LT(std::atol(run.out.c_str() + at + 14), 20) << run.out;
  }
}
#endif

}  // namespace
