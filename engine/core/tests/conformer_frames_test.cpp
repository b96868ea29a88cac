// The conformer's one-node passes over frames against plain double-precision loops: the
// exponential they share, the convolution module's middle (GLU, depthwise convolution,
// bias, batch norm, SiLU), the feed-forward's bias and SiLU, and the residual step.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/runtime.h"
#include "engine/core/tests/random_values.h"

namespace {

// The reference both the convolution and the bias tests compare with: v times its sigmoid, in
// double. At v = -300 the divisor is about 1.9e130, still finite in double, so the result goes to
// zero without a NaN.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Every input a graph input; runs on 4 threads, so short inputs leave some without frames.
struct FramesRun {
  core_runtime rt;
  core_graph* g = nullptr;
  std::vector<core_graph_input> in;
  // Owns a copy of each input, since the entries in `in` hold bare pointers and callers may pass
  // temporaries. When the outer vector grows, the inner ones are moved and keep their buffers, so
  // pointers taken earlier stay valid.
  std::vector<std::vector<float>> keep;
  FramesRun() {
    // EXPECT, not ASSERT, because the ASSERT macros return from the function and can't be used in
    // a constructor. A failed start is recorded and construction goes on.
    EXPECT_TRUE(core_runtime_start(rt, "test", false, 4));
    EXPECT_TRUE(core_runtime_make_sched(rt, 64));
    g = new core_graph(rt, 64);
  }
  ~FramesRun() {
    // The graph was built on rt, so it has to go before the runtime is freed.
    delete g;
    core_runtime_free(rt);
  }
  // An empty vector stands for an absent operand and gives nullptr, which is how the cases switch
  // biases off. The size of keep numbers the names, so no two inputs of a run share one.
  ggml_tensor* input(const std::vector<float>& v, int64_t a, int64_t b = 1) {
    if (v.empty()) return nullptr;
    keep.push_back(v);
    const std::string name = "in" + std::to_string(keep.size());
    ggml_tensor* t = core_graph_in(g->ctx, GGML_TYPE_F32, name.c_str(), a, b);
    in.push_back({ggml_get_name(t), keep.back().data(), keep.back().size() * sizeof(float)});
    return t;
  }
  // Ends a run: it marks y as the output, feeds all inputs collected so far and returns the values
  // flat, with frame t, channel ch at t * channels + ch.
  std::vector<float> output(ggml_tensor* y) {
    core_graph_out(g->gf, y, "y");
    EXPECT_TRUE(core_runtime_compute(rt, g->gf, in, "frames"));
    const auto n = static_cast<size_t>(ggml_nelements(y));
    return core_runtime_output_values(rt, g->gf, "y", n);
  }
};

TEST(ConformerFrames, ExponentialFollowsTheLibrary) {
  double worst = 0;
  // The range stays where a float result is normal: exp(88) is about 1.7e38, under the float
  // maximum of 3.4e38, and exp(-86) is about 4.5e-38. That makes a relative error meaningful at
  // both ends.
  for (float v = -86.0f; v <= 88.0f; v += 0.0137f)
    worst = std::max(worst, std::abs(core_vexp(v) / std::exp(static_cast<double>(v)) - 1.0));
  EXPECT_LT(worst, 1e-6);
  // clamped, not overflowed: the sigmoids of huge inputs stay 0 and 1
  EXPECT_GT(core_vexp(-1e4f), 0.0f);
  EXPECT_TRUE(std::isfinite(core_vexp(1e4f)));
  // Being finite isn't enough: the clamped value must also exceed about 1e30, or the sigmoid
  // wouldn't be close to 0.
  EXPECT_LT(1.0f / (1.0f + core_vexp(1e4f)), 1e-30f);
}

TEST(ConformerFrames, ConvolutionMiddleMatchesItsSteps) {
  struct Case {
    const char* name;
    int64_t c, T, K;
    bool up_b, dw_b, bn;
  };
  const Case cases[] = {
      {"kernel 9, both biases", 24, 37, 9, true, true, false},
      {"fewer frames than threads and taps", 8, 3, 9, true, true, false},
      {"even kernel", 16, 20, 4, false, true, false},
      {"batch norm as scale and shift, no biases", 12, 17, 5, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramesRun run;
    // Each frame holds 2c values, first the c signals and then the c gates that go through the
    // sigmoid.
    const std::vector<float> h = uniform(static_cast<size_t>(2 * c.c * c.T), 1, -3.0f, 3.0f);
    const std::vector<float> taps = uniform(static_cast<size_t>(c.K * c.c), 2, -1.0f, 1.0f);  // [K, c]
    const std::vector<float> up_b =
        c.up_b ? uniform(static_cast<size_t>(2 * c.c), 3, -1.0f, 1.0f) : std::vector<float>{};
    const std::vector<float> dw_b = c.dw_b ? uniform(static_cast<size_t>(c.c), 4, -1.0f, 1.0f) : std::vector<float>{};
    const std::vector<float> bn_w = c.bn ? uniform(static_cast<size_t>(c.c), 5, 0.5f, 2.0f) : std::vector<float>{};
    const std::vector<float> bn_b = c.bn ? uniform(static_cast<size_t>(c.c), 6, -1.0f, 1.0f) : std::vector<float>{};
    core_conformer_conv w;
    w.dw_w = run.input(taps, c.K, c.c);
    w.dw_b = run.input(dw_b, c.c);
    w.bn_w = run.input(bn_w, c.c);
    w.bn_b = run.input(bn_b, c.c);
    ggml_tensor* y = core_glu_dw_silu(run.g->ctx, run.input(h, 2 * c.c, c.T), w, run.input(up_b, 2 * c.c));
    ASSERT_NE(y, nullptr);
    const std::vector<float> got = run.output(y);
    auto glu = [&](int64_t t, int64_t ch) {
      // Frames outside the input count as zero, so the output keeps T frames.
      if (t < 0 || t >= c.T) return 0.0;
      const double a = h[static_cast<size_t>(t * 2 * c.c + ch)] + (c.up_b ? up_b[static_cast<size_t>(ch)] : 0.0);
      const double g =
          h[static_cast<size_t>(t * 2 * c.c + c.c + ch)] + (c.up_b ? up_b[static_cast<size_t>(c.c + ch)] : 0.0);
      return a / (1.0 + std::exp(-g));
    };
    double worst = 0;
    for (int64_t t = 0; t < c.T; ++t)
      for (int64_t ch = 0; ch < c.c; ++ch) {
        double s = c.dw_b ? dw_b[static_cast<size_t>(ch)] : 0.0;
        // Tap k reads frame t - K/2 + k. With K = 9 that is t-4 to t+4; with K = 4 it is t-2 to
        // t+1, one more frame behind than ahead.
        for (int64_t k = 0; k < c.K; ++k) s += taps[static_cast<size_t>(ch * c.K + k)] * glu(t - c.K / 2 + k, ch);
        if (c.bn) s = s * bn_w[static_cast<size_t>(ch)] + bn_b[static_cast<size_t>(ch)];
        worst = std::max(worst, std::abs(silu(s) - got[static_cast<size_t>(t * c.c + ch)]));
      }
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(ConformerFrames, ConvolutionMiddleLeavesWhatItCannotTake) {
  FramesRun run;
  core_conformer_conv w;
  // 8 values per frame mean c = 4, which the shapes below follow.
  ggml_tensor* h = run.input(std::vector<float>(32, 0.0f), 8, 4);
  EXPECT_EQ(core_glu_dw_silu(run.g->ctx, h, w, nullptr), nullptr);  // no depthwise taps
  w.dw_w = run.input(std::vector<float>(12, 0.0f), 3, 4);
  w.dw_norm_w = run.input(std::vector<float>(4, 1.0f), 4);
  EXPECT_EQ(core_glu_dw_silu(run.g->ctx, h, w, nullptr), nullptr);  // a LayerNorm after the convolution
  // Cleared so that the next refusal can only come from the bias, which has 4 values where GLU
  // input needs 2c = 8.
  w.dw_norm_w = nullptr;
  EXPECT_EQ(core_glu_dw_silu(run.g->ctx, h, w, run.input(std::vector<float>(4, 0.0f), 4)), nullptr);  // bias of c
}

TEST(ConformerFrames, BiasSiluAndResidualMatchTheirSteps) {
  struct Case {
    const char* name;
    int64_t c, T;
    bool bias;
    float s;
  };
  const Case cases[] = {
      {"with bias, half step", 40, 9, true, 0.5f},
      {"without bias, whole step", 7, 2, false, 1.0f},
      {"values far past the exponential's range", 16, 5, true, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel count picks the wide span: 16 belongs to the case with values up to 300, far
    // past the 88 or so where a float exponential overflows. Another case with 16 channels would
    // get that span too.
    const float span = c.c == 16 ? 300.0f : 6.0f;
    const std::vector<float> x = uniform(static_cast<size_t>(c.c * c.T), 7, -span, span);
    const std::vector<float> y = uniform(static_cast<size_t>(c.c * c.T), 8, -span, span);
    const std::vector<float> b = c.bias ? uniform(static_cast<size_t>(c.c), 9, -1.0f, 1.0f) : std::vector<float>{};
    FramesRun a;
    const std::vector<float> act = a.output(core_bias_silu(a.g->ctx, a.input(y, c.c, c.T), a.input(b, c.c)));
    FramesRun r;
    // The bias belongs to y and is scaled with it: the expected value is x + s * (y + b), not x +
    // s * y + b.
    const std::vector<float> res =
        r.output(core_residual(r.g->ctx, r.input(x, c.c, c.T), r.input(y, c.c, c.T), r.input(b, c.c), c.s));
    double worst_act = 0, worst_res = 0;
    for (int64_t t = 0; t < c.T; ++t)
      for (int64_t i = 0; i < c.c; ++i) {
        const auto n = static_cast<size_t>(t * c.c + i);
        const double v = y[n] + (c.bias ? b[static_cast<size_t>(i)] : 0.0);
        // The error is absolute up to magnitude 1 and relative above it. At v = 300 the bound
        // allows 3e-4, as neighbouring floats there are already about 3e-5 apart.
        worst_act = std::max(worst_act, std::abs(silu(v) - act[n]) / std::max(1.0, std::abs(v)));
        worst_res = std::max(worst_res, std::abs(x[n] + c.s * v - res[n]) / std::max(1.0, std::abs(x[n] + c.s * v)));
      }
    EXPECT_LT(worst_act, 1e-6);
    EXPECT_LT(worst_res, 1e-6);
  }
}

}  // namespace
