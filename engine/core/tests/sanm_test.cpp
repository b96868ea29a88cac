// The SANM pieces: which filter-bank frames each LFR row holds, the position table, the
// CIF firing rule, and one SANM block as a graph against the double-precision reference
// (a width-changing first block and a residual one, flash attention on and off).

#include "engine/core/sanm.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/runtime.h"
#include "engine/core/tests/model_fixture.h"
#include "testing/reference_sanm.h"
#include "testing/sanm_model.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;

// The block test names this layout only by a string, which gives the linker no reason to keep the
// code that provides it. Taking the writer's address makes a real symbol reference, and the used
// attribute stops the compiler from dropping a variable that nothing reads.
[[gnu::used]] auto* const keep_layout = &qt::sensevoice_model;

TEST(SanmFrontEnd, LfrRowsHoldTheirFrames) {
  struct Case {
    const char* name;
    int samples;
    std::vector<std::vector<int32_t>> rows;
  };
  // A window is 400 samples and a hop 160, so 1200 samples give (1200 - 400) / 160 + 1 = 6 frames.
  // Slot k of row r holds frame 6r + k - 3, clamped to the frames that exist: with 7 frames, row 1
  // asks for 3 to 9 and gets 3, 4, 5, 6, 6, 6, 6.
  const Case cases[] = {
      {"one frame, seven copies", 400, {{0, 0, 0, 0, 0, 0, 0}}},
      {"less than a window", 399, {}},
      {"six frames, one row", 1200, {{0, 0, 0, 0, 1, 2, 3}}},
      {"seven frames, the last repeated", 1360, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 6, 6, 6}}},
      {"thirteen frames", 400 + 12 * 160, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}, {9, 10, 11, 12, 12, 12, 12}}},
  };
  const sanm_front_params p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int T = 0;
    const std::vector<float> pcm = noisy_tone(c.samples);
    const std::vector<float> frames = core_fbank(pcm.data(), c.samples, sanm_fbank_params(p), &T);
    EXPECT_EQ(sanm_lfr_rows(T, p.lfr_m, p.lfr_n), c.rows);
    // the features are those frames side by side
    int rows = 0, width = 0;
    const std::vector<float> feats = sanm_compute_features(p, pcm.data(), c.samples, &rows, &width);
    ASSERT_EQ(rows, static_cast<int>(c.rows.size()));
    // A row is 7 frames of 80 mel values, 560 in all. For 399 samples both counts must be 0 and
    // the loops below do not run.
    ASSERT_EQ(feats.size(), c.rows.size() * 560);
    for (size_t r = 0; r < c.rows.size(); ++r)
      for (size_t k = 0; k < 7; ++k)
        for (size_t m = 0; m < 80; ++m)
          ASSERT_EQ(feats[r * 560 + k * 80 + m], frames[static_cast<size_t>(c.rows[r][k]) * 80 + m]) << r << " " << k;
  }
  // Five frames fill at least one row under a valid pair, so an empty answer here comes from
  // rejecting a width or step that is zero or negative.
  for (auto [m, n] : {std::pair{0, 6}, {7, 0}, {-1, 6}}) EXPECT_TRUE(sanm_lfr_rows(5, m, n).empty());
  sanm_front_params bad;
  bad.lfr_n = 0;
  // Starts at 1 so that the 0 checked below must have been written by the refused call.
  int rows = 1, width = 1;
  const std::vector<float> pcm = tone(4000);
  EXPECT_TRUE(sanm_compute_features(bad, pcm.data(), 4000, &rows, &width).empty());
  EXPECT_EQ(rows, 0);
}

TEST(SanmFrontEnd, CmvnAndPositionTable) {
  std::vector<float> rows = {1, 2, 3, 4};
  // The shift is added before the scale multiplies: (1 + 1) * 2 = 4 and (2 - 1) * 0.5 = 0.5. The
  // pair of values repeats for each row of two.
  const float shift[2] = {1, -1}, scale[2] = {2, 0.5f};
  sanm_apply_cmvn(rows, 2, shift, scale);
  EXPECT_EQ(rows, (std::vector<float>{4, 0.5f, 8, 1.5f}));

  // Half the width goes to sines and half to cosines. The exponent divides by half - 1, so the
  // rates run from 1 at i = 0 down to exactly 1/10000 at i = 4; dividing by half would miss that
  // end point.
  const int width = 10, half = 5;
  const std::vector<float> pe = sanm_sinusoid_table(width, 3);
  ASSERT_EQ(pe.size(), 30u);
  for (int p = 1; p <= 3; ++p)
    for (int i = 0; i < half; ++i) {
      // row 0 is position 1, the sines before the cosines
      const double inv = std::exp(-i * std::log(10000.0) / (half - 1));
      EXPECT_NEAR(pe[(p - 1) * width + i], std::sin(p * inv), 1e-6);
      EXPECT_NEAR(pe[(p - 1) * width + half + i], std::cos(p * inv), 1e-6);
    }
}

TEST(SanmCif, IntegrateAndFire) {
  struct Case {
    const char* name;
    std::vector<float> alphas;
    std::vector<float> weights;  // what each token integrated (every frame 1)
  };
  // Alphas add up until they reach 1.0, which fires a token, and the excess carries over. For
  // three times 0.6, the second frame gives 0.4 to the first token and keeps 0.2, and the third
  // brings the rest to 0.8. That tail is above 0.45 and so becomes a token too.
  const Case cases[] = {
      {"the crossing frame splits", {0.6f, 0.6f, 0.6f}, {1.0f, 0.8f}},
      {"a tail above 0.45", {0.3f, 0.3f}, {0.6f}},
      {"too little for a token", {0.2f, 0.2f}, {}},
      {"exactly 1.0 fires", {0.5f, 0.5f, 0.3f}, {1.0f}},
      {"a tail of exactly 0.45 does not", {0.45f}, {}},
      {"no frames", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With one feature per frame, each equal to 1, a token's value is simply the sum of the alpha
    // shares it took.
    const std::vector<float> ones(c.alphas.size(), 1.0f);
    // Starts at -1 so that a count of 0 must come from the call, also when there are no frames.
    int n = -1;
    const std::vector<float> w = sanm_cif_fire(c.alphas.data(), ones.data(), static_cast<int>(c.alphas.size()), 1, &n);
    ASSERT_EQ(n, static_cast<int>(c.weights.size()));
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.weights[i], 1e-6);
  }
  // the crossing frame's own share goes to the token it completes, the rest to the next
  const float alphas[3] = {0.6f, 0.6f, 0.6f};
  // Three frames of two features: (1, 0), (0, 1) and (2, 2). Token 0 is 0.6 of the first plus 0.4
  // of the second. Token 1 is 0.2 of the second plus 0.6 of the third, (1.2, 1.4), and is not
  // divided by its weight of 0.8.
  const float H[6] = {1, 0, 0, 1, 2, 2};
  int n = 0;
  const std::vector<float> e = sanm_cif_fire(alphas, H, 3, 2, &n);
  ASSERT_EQ(n, 2);
  EXPECT_NEAR(e[0], 0.6f, 1e-6);
  EXPECT_NEAR(e[1], 0.4f, 1e-6);
  EXPECT_NEAR(e[2], 1.2f, 1e-6);
  EXPECT_NEAR(e[3], 0.2f + 1.2f, 1e-6);
}

// Owns the runtime for a whole test. A failed ASSERT returns from the test body early, and the
// destructor still frees the runtime then.
struct BlockRun {
  core_runtime rt;
  ~BlockRun() { core_runtime_free(rt); }
};

// Block `layer` of a sensevoice-layout model on frames x (T rows of d_in).
std::vector<float> run_block(BlockRun& b, uint32_t layer, int64_t d_in, const std::vector<float>& x, int T,
                             bool flash) {
  core_tensor_lookup look{b.rt.weights.tensors, "test"};
  sanm_block_weights w;
  // The widths and kernel given here must agree with the config filled in below, as both describe
  // the same block.
  EXPECT_TRUE(sanm_bind_block(look, "sensevoice.enc.blk.%u.%s", layer, d_in, 16, 3, w));
  sanm_block_config c;
  c.d_in = static_cast<int>(d_in);
  c.d_model = 16;
  c.n_heads = 2;
  c.head_dim = 8;
  c.kernel = 3;
  c.flash_attn = flash;
  core_graph g(b.rt, 512);
  ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "x", d_in, T);
  // The residual adds input to output, so it is switched on only when the input is already 16
  // wide.
  core_graph_out(g.gf, sanm_encoder_block(g.ctx, in, w, c, d_in == 16), "y");
  EXPECT_TRUE(core_runtime_compute(b.rt, g.gf, {{"x", x.data(), x.size() * sizeof(float)}}, "block"));
  return core_runtime_output_values(b.rt, g.gf, "y", static_cast<size_t>(16 * T));
}

TEST(SanmBlock, MatchesTheReference) {
  // The input width is n_mels * lfr_m = 4 * 5 = 20, which is what makes block 0 change the width
  // to 16.
  const fs::path path = write_layout("sensevoice", "sanm_block", {{"n_mels", "4"}, {"lfr_m", "5"}});
  ASSERT_FALSE(path.empty());
  BlockRun b;
  ASSERT_TRUE(core_runtime_start(b.rt, "test", false, 2));
  // Weights are loaded onto rt.main, so the runtime has to be started first.
  ASSERT_TRUE(core_gguf_load_weights(path.c_str(), b.rt.main, "test", b.rt.weights));
  ASSERT_TRUE(core_runtime_make_sched(b.rt, 512));
  // The reference reads the same file, so both sides compute with the same weights.
  const ref::Weights w = ref::read_weights(path.string());
  struct Case {
    const char* name;
    uint32_t layer;
    int64_t d_in;
    int T;
  };
  // block 0 changes the width (20 to 16) and has no residual; block 1 keeps it
  const Case cases[] = {{"the first block", 0, 20, 9}, {"a residual block", 1, 16, 9}, {"a single frame", 1, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(static_cast<size_t>(c.d_in * c.T));
    ref::Mat rows(static_cast<size_t>(c.T), ref::Vec(static_cast<size_t>(c.d_in)));
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = std::sin(0.37f * static_cast<float>(i));
      // Copied from the float already stored, not from a fresh sine in double, so both sides start
      // from the same rounded input.
      rows[i / static_cast<size_t>(c.d_in)][i % static_cast<size_t>(c.d_in)] = x[i];
    }
    const ref::Mat want =
        ref::sanm_block(w, "sensevoice.enc.blk." + std::to_string(c.layer) + ".", rows, 2, 3, c.d_in == 16);
    const std::vector<float> flash = run_block(b, c.layer, c.d_in, x, c.T, true);
    const std::vector<float> soft = run_block(b, c.layer, c.d_in, x, c.T, false);
    // Output is flat, 16 values a frame, so value i belongs to frame i / 16. The two attention
    // forms must agree ten times more closely with each other than with the reference.
    for (size_t i = 0; i < flash.size(); ++i) {
      EXPECT_NEAR(flash[i], want[i / 16][i % 16], 1e-3) << i;
      EXPECT_NEAR(flash[i], soft[i], 1e-4) << i;
    }
  }
}

}  // namespace
