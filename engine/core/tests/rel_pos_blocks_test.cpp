// Relative-position flash attention over blocks of queries: the bits of one block over all of
// them on ggml's own products (OpenBLAS cuts a product of another shape otherwise), for inputs
// inside one block, at a block's edge and past several with a rest, and the attention itself
// as the score-matrix form gives it (so an off-by-one table row in a block shows).

#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/runtime.h"
#include "engine/core/tests/random_values.h"

namespace {

constexpr int kD = 64, kH = 4;
constexpr float kScale = 0.25f;  // 1 / √(head width)

// One attention over T frames: the flash form in blocks of `rows` (0: the score-matrix form,
// which takes the table unscaled).
std::vector<float> attend(core_runtime& rt, int T, int64_t rows, const std::vector<float>& qkv,
                          const std::vector<float>& table, const std::vector<float>& biases) {
  const int P = 2 * T - 1;
  core_graph g(rt, 2048);
  ggml_tensor* q = core_graph_in(g.ctx, GGML_TYPE_F32, "q", kD, T);
  ggml_tensor* k = core_graph_in(g.ctx, GGML_TYPE_F32, "k", kD, T);
  ggml_tensor* v = core_graph_in(g.ctx, GGML_TYPE_F32, "v", kD, T);
  ggml_tensor* p = core_graph_in(g.ctx, GGML_TYPE_F32, "p", kD, P);
  ggml_tensor* u = core_graph_in(g.ctx, GGML_TYPE_F32, "u", kD);
  ggml_tensor* w = core_graph_in(g.ctx, GGML_TYPE_F32, "w", kD);
  ggml_tensor* o = rows > 0 ? core_rel_pos_flash_attention(g.ctx, q, k, v, p, u, w, kH, kScale, rows)
                            : core_rel_pos_attention(g.ctx, q, k, v, p, u, w, kH, kScale);
  core_graph_out(g.gf, ggml_cont(g.ctx, o), "o");
  std::vector<float> scaled = table;
  if (rows > 0)
    for (float& x : scaled) x *= kScale;
  const size_t n = static_cast<size_t>(kD) * T, bytes = n * sizeof(float);
  EXPECT_TRUE(core_runtime_compute(rt, g.gf,
                                   {{"q", qkv.data(), bytes},
                                    {"k", qkv.data() + n, bytes},
                                    {"v", qkv.data() + 2 * n, bytes},
                                    {"p", scaled.data(), scaled.size() * sizeof(float)},
                                    {"u", biases.data(), kD * sizeof(float)},
                                    {"w", biases.data() + kD, kD * sizeof(float)}},
                                   "attention"));
  return core_runtime_output_values(rt, g.gf, "o", n);
}

TEST(RelPosFlashBlocks, BlocksOfQueriesGiveTheBitsOfOneBlock) {
  struct Case {
    const char* name;
    int frames;
    int64_t rows;  // a block's
  };
  const Case cases[] = {
      {"fewer frames than a block", 50, 64},
      {"one block exactly", 64, 64},
      {"three blocks, the last taking a rest", 230, 64},
      {"blocks of the default size", 700, kCoreFlashRows},
  };
  core_runtime rt;
  ASSERT_TRUE(core_runtime_start(rt, "test", false, 4));
  ASSERT_TRUE(core_runtime_make_sched(rt, 2048));
  ggml_cpu_set_f32_blas(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int T = c.frames;
    const std::vector<float> qkv = uniform(3 * static_cast<size_t>(kD) * T, 3, -1.0f, 1.0f);
    const std::vector<float> table = uniform(static_cast<size_t>(kD) * (2 * T - 1), 4, -1.0f, 1.0f);
    const std::vector<float> biases = uniform(2 * kD, 5, -0.5f, 0.5f);
    const std::vector<float> whole = attend(rt, T, 1 << 30, qkv, table, biases);
    const std::vector<float> blocks = attend(rt, T, c.rows, qkv, table, biases);
    const std::vector<float> scores = attend(rt, T, 0, qkv, table, biases);
    ASSERT_EQ(blocks.size(), whole.size());
    EXPECT_EQ(std::memcmp(blocks.data(), whole.data(), whole.size() * sizeof(float)), 0);
    double worst = 0;
    for (size_t i = 0; i < scores.size(); ++i) worst = std::max(worst, std::fabs(double{blocks[i]} - scores[i]));
    EXPECT_LT(worst, 2e-2);  // the flash form's scores go through an f16 mask
  }
  ggml_cpu_set_f32_blas(true);
  core_runtime_free(rt);
}

}  // namespace
