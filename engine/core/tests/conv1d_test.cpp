// Convolutions over frames as columns: repacked weights, the overlapping windows read by
// one product (tiled and row-by-row paths), and the fused sum, ELU and padding pass.

#include "engine/core/conv1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/core/tests/random_values.h"

namespace {

// Holds what a convolution test needs beyond a graph: a runtime on 4 threads, a context and buffer
// for the weights as loaded, and the pack for the repacked ones. Tests build their own core_graph
// after it, so the graph is destroyed first.
struct ConvRun {
  core_runtime rt;
  ggml_context* wctx = nullptr;
  ggml_backend_buffer_t wbuf = nullptr;
  core_conv_pack pack;
  ConvRun() {
    EXPECT_TRUE(core_runtime_start(rt, "test", false, 4));
    EXPECT_TRUE(core_runtime_make_sched(rt, 64));
    // Room for the headers of eight tensors and no data, as the last field turns allocation off.
    // Data exists only once a test allocates wbuf, so weight tensors must be created before that.
    wctx = ggml_init({8 * ggml_tensor_overhead(), nullptr, true});
  }
  ~ConvRun() {
    core_conv_pack_free(pack);
    // wbuf stays null in tests that make no weights. The buffers are released before the runtime
    // whose backend they came from.
    if (wbuf) ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    core_runtime_free(rt);
  }
  // The entries of `in` carry names and bare pointers: each name must match a graph input, and the
  // vectors behind them must live until the call returns.
  std::vector<float> output(core_graph& g, ggml_tensor* y, const std::vector<core_graph_input>& in) {
    core_graph_out(g.gf, y, "y");
    EXPECT_TRUE(core_runtime_compute(rt, g.gf, in, "conv"));
    const auto n = static_cast<size_t>(ggml_nelements(y));
    return core_runtime_output_values(rt, g.gf, "y", n);
  }
};

TEST(Conv1dCols, MatchesADirectConvolution) {
  struct Case {
    const char* name;
    int64_t c_in, c_out, K;
    int stride;
    int64_t T;
    bool f16;
  };
  // windows of 8·k values take the tiled product, others the row-by-row one; from 16 rows
  // and 32 windows the panel product
  const Case cases[] = {
      {"kernel 3, stride 1 (tiled)", 16, 8, 3, 1, 37, false},
      {"kernel twice the stride (tiled)", 16, 24, 8, 4, 50, false},
      {"kernel 7 over one channel", 1, 8, 7, 1, 40, false},
      {"kernel 1 is a plain product", 8, 4, 1, 1, 20, false},
      {"strided, windows of 12 values", 3, 5, 4, 2, 11, false},
      {"f16 weights", 16, 8, 4, 2, 21, true},
      {"one window", 16, 8, 8, 4, 8, false},
      // 40 rows and 39 overlapping windows past a slice of 256 values: the panel product
      {"panels over overlapping windows", 40, 40, 8, 4, 160, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvRun run;
    const auto n_w = static_cast<size_t>(c.K * c.c_in * c.c_out);
    const std::vector<float> w = uniform(n_w, 3, -1.0f, 1.0f);  // [K, C_in, C_out], kernel fastest
    const std::vector<float> x = uniform(static_cast<size_t>(c.c_in * c.T), 4, -1.0f, 1.0f);  // [C_in, T]
    ggml_tensor* wt = ggml_new_tensor_3d(run.wctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.K, c.c_in, c.c_out);
    run.wbuf = ggml_backend_alloc_ctx_tensors(run.wctx, run.rt.main);
    // The reference loop uses the weights after their trip through f16. With the original ones,
    // the rounding of the format would be counted as an error of the convolution.
    std::vector<float> used = w;  // what the f16 weights hold
    if (c.f16) {
      std::vector<ggml_fp16_t> h(n_w);
      ggml_fp32_to_fp16_row(w.data(), h.data(), static_cast<int64_t>(n_w));
      ggml_fp16_to_fp32_row(h.data(), used.data(), static_cast<int64_t>(n_w));
      ggml_backend_tensor_set(wt, h.data(), 0, n_w * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(wt, w.data(), 0, n_w * sizeof(float));
    }
    // Takes the address of wt because the pointer itself is replaced: from here on wt is the
    // repacked F32 tensor, with channels fastest instead of the kernel. These checks are ASSERTs
    // since the graph below is built on that layout.
    ASSERT_TRUE(core_conv_pack_weights(run.pack, ggml_backend_get_default_buffer_type(run.rt.main), {&wt}));
    ASSERT_EQ(wt->type, GGML_TYPE_F32);
    ASSERT_EQ(wt->ne[0], c.c_in);
    ASSERT_EQ(wt->ne[1], c.K);
    core_graph g(run.rt, 64);
    // Frames are columns with channels fastest, so a window is one unbroken run of K * C_in
    // values. With kernel 8, stride 4 and 16 channels, that is 128 values starting every 64, half
    // of them shared with the next window.
    ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "x", c.c_in, c.T);
    ggml_tensor* y = core_conv1d_cols(g.ctx, wt, in, c.stride);
    // There is no padding, and frames that don't fill a last window are dropped. For T = 50, K =
    // 8, stride 4 this gives 42 / 4 + 1 = 11 windows, which end at frame 47 and leave two frames
    // unread.
    const int64_t out = (c.T - c.K) / c.stride + 1;
    ASSERT_EQ(y->ne[0], c.c_out);
    ASSERT_EQ(y->ne[1], out);
    const std::vector<float> got = run.output(g, y, {{"x", x.data(), x.size() * sizeof(float)}});
    double worst = 0;
    for (int64_t t = 0; t < out; ++t)
      for (int64_t o = 0; o < c.c_out; ++o) {
        // Reads the weights in their first layout, [K, C_in, C_out], so a mistake in repacking
        // shows up here as well. The kernel isn't flipped: tap k meets frame t * stride + k.
        double s = 0;
        for (int64_t ch = 0; ch < c.c_in; ++ch)
          for (int64_t k = 0; k < c.K; ++k)
            s += static_cast<double>(used[static_cast<size_t>((o * c.c_in + ch) * c.K + k)]) *
                 x[static_cast<size_t>((t * c.stride + k) * c.c_in + ch)];
        worst = std::max(worst, std::abs(s - got[static_cast<size_t>(t * c.c_out + o)]));
      }
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(Conv1dCols, RefusesWeightsItCannotRepack) {
  ConvRun run;
  // Q8_0 stores rows in blocks of 32 values, hence the kernel of 32.
  ggml_tensor* q = ggml_new_tensor_3d(run.wctx, GGML_TYPE_Q8_0, 32, 2, 2);
  ggml_tensor* f = ggml_new_tensor_3d(run.wctx, GGML_TYPE_F32, 3, 2, 2);
  run.wbuf = ggml_backend_alloc_ctx_tensors(run.wctx, run.rt.main);
  ggml_tensor* const f_before = f;
  // The good tensor comes first on purpose: replacing weights one by one would already have
  // changed f by the time q is refused. The call has to be all or nothing.
  EXPECT_FALSE(core_conv_pack_weights(run.pack, ggml_backend_get_default_buffer_type(run.rt.main), {&f, &q}));
  EXPECT_EQ(f, f_before);  // nothing replaced
  ggml_tensor* none = nullptr;
  EXPECT_FALSE(core_conv_pack_weights(run.pack, ggml_backend_get_default_buffer_type(run.rt.main), {&none}));
}

TEST(FramesSumEluPad, SumsAppliesEluAndPads) {
  struct Case {
    const char* name;
    int64_t C, T;
    bool a_bias, r, r_bias, elu;
    int front, back;
  };
  // 13 channels leave a tail past the last group of eight
  const Case cases[] = {
      {"ELU and causal padding", 16, 9, false, false, false, true, 2, 0},
      {"bias, residual and its bias", 13, 7, true, true, true, true, 4, 3},
      {"residual without bias, no ELU", 16, 5, false, true, false, false, 0, 0},
      {"bias only, padding behind", 13, 1, true, false, false, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvRun run;
    // values from far below −87 (ELU saturates) through tiny ones to positive
    std::vector<float> a = uniform(static_cast<size_t>(c.C * c.T), 5, -3.0f, 2.0f);
    // The four set values land in frame 0, channels 0 to 3. The tiny ones catch an ELU computed as
    // exp(x) - 1 in float: near 1 floats are about 6e-8 apart, so -1e-6 would keep barely one
    // digit.
    a[0] = -120.0f;
    a[1] = -1e-6f;
    a[2] = -3e-4f;
    a[3] = -87.5f;
    const std::vector<float> ab = uniform(static_cast<size_t>(c.C), 6, -0.5f, 0.5f);
    const std::vector<float> r = uniform(a.size(), 7, -1.0f, 1.0f);
    const std::vector<float> rb = uniform(static_cast<size_t>(c.C), 8, -0.5f, 0.5f);
    core_graph g(run.rt, 64);
    ggml_tensor* ta = core_graph_in(g.ctx, GGML_TYPE_F32, "a", c.C, c.T);
    // An operand that is switched off is passed as nullptr and also left out of the input list
    // below, so that list names just the inputs the graph has.
    ggml_tensor* tab = c.a_bias ? core_graph_in(g.ctx, GGML_TYPE_F32, "ab", c.C) : nullptr;
    ggml_tensor* tr = c.r ? core_graph_in(g.ctx, GGML_TYPE_F32, "r", c.C, c.T) : nullptr;
    ggml_tensor* trb = c.r_bias ? core_graph_in(g.ctx, GGML_TYPE_F32, "rb", c.C) : nullptr;
    ggml_tensor* y = core_frames_sum_elu_pad(g.ctx, ta, tab, tr, trb, c.elu, c.front, c.back);
    ASSERT_EQ(y->ne[0], c.C);
    ASSERT_EQ(y->ne[1], c.front + c.T + c.back);
    std::vector<core_graph_input> in = {{"a", a.data(), a.size() * sizeof(float)}};
    if (c.a_bias) in.push_back({"ab", ab.data(), ab.size() * sizeof(float)});
    if (c.r) in.push_back({"r", r.data(), r.size() * sizeof(float)});
    if (c.r_bias) in.push_back({"rb", rb.data(), rb.size() * sizeof(float)});
    const std::vector<float> got = run.output(g, y, in);
    for (int64_t j = 0; j < y->ne[1]; ++j)
      for (int64_t i = 0; i < c.C; ++i) {
        const float v = got[static_cast<size_t>(j * c.C + i)];
        // Maps an output frame back to its input frame. With 4 in front, 7 frames and 3 behind,
        // outputs 0 to 3 and 11 to 13 are padding and must be exactly zero.
        const int64_t t = j - c.front;
        if (t < 0 || t >= c.T) {
          EXPECT_EQ(v, 0.0f) << "frame " << j;
          continue;
        }
        const auto at = static_cast<size_t>(t * c.C + i);
        double s = a[at] + (c.a_bias ? ab[static_cast<size_t>(i)] : 0.0);
        if (c.r) s += r[at] + (c.r_bias ? rb[static_cast<size_t>(i)] : 0.0);
        // expm1 keeps the digits of small negative sums and tends to -1 for large ones, which is
        // ELU with a factor of 1.
        const double want = c.elu && s <= 0 ? std::expm1(s) : s;
        // relative where nothing was summed: tiny values keep their digits
        const double rounding = c.a_bias || c.r ? 1e-6 : 0.0;
        // A sum may cancel to almost nothing while the rounding of its terms remains, so summed
        // cases get an extra 1e-6. Without a sum the bound is purely relative: for -1e-6 it is
        // about 1e-12.
        EXPECT_NEAR(v, want, 1e-6 * std::abs(want) + rounding) << "frame " << j << " channel " << i;
      }
  }
}

}  // namespace
