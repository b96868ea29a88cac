// The one-pass stack (every position seeing every other one) run in blocks of rows gives the
// bits of one graph over all rows, for row counts inside one block, at a block's edge and
// past several, on quantised and f16 weights, with the input and residual scales a granite
// model sets, shared key heads and fused projections, on any thread count.

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/core/tests/random_values.h"

namespace {

// The sizes depend on one another: four query heads of 16 make 64 values, the two shared key heads
// 32. The widths of a weight's rows (64 and 96) are multiples of 32, the block length of q8_0.
constexpr int kD = 64, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kFf = 96, kLayers = 2;

// Owns the runtime, the weights' headers and their buffer. Each weight takes the next seed from 11
// on, so weights differ from one another while two stacks built with the same arguments hold the
// same values.
struct Stack {
  core_runtime rt;
  ggml_context* wctx = nullptr;
  ggml_backend_buffer_t wbuf = nullptr;
  core_decoder_model m;
  unsigned seed = 11;

  Stack(ggml_type type, bool fused, int threads) {
    // EXPECT rather than ASSERT here and in one_graph: a failing ASSERT does a plain return, which
    // neither a constructor nor a function with a result can hold.
    EXPECT_TRUE(core_runtime_start(rt, "test", false, threads));
    EXPECT_TRUE(core_runtime_make_sched(rt, 512));
    // With no_alloc set the context holds headers only, room for 64. Separate projections need 9
    // tensors a layer, so 2 · 9 + 1 = 19.
    wctx = ggml_init({64 * ggml_tensor_overhead(), nullptr, true});
    // Values wait in this list because the tensors have no memory until the buffer is allocated. A
    // negative spread marks a norm, filled from 0.8 to 1.2.
    std::vector<std::pair<ggml_tensor*, float>> fill;  // each weight and the spread of its values
    auto matrix = [&](int64_t in, int64_t out) {
      ggml_tensor* t = ggml_new_tensor_2d(wctx, type, in, out);
      fill.emplace_back(t, 0.3f);
      return t;
    };
    auto norm = [&] {
      ggml_tensor* t = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, kD);
      fill.emplace_back(t, -1.0f);  // around one
      return t;
    };
    const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
    for (int i = 0; i < kLayers; ++i) {
      core_decoder_layer L;
      L.attn_norm = norm();
      if (fused) {
        // One matrix with 64 + 2 · 32 = 128 outputs stands in for the three of 64, 32 and 32.
        L.attn.wqkv = matrix(kD, q + 2 * kv);
      } else {
        L.attn.wq = matrix(kD, q);
        L.attn.wk = matrix(kD, kv);
        L.attn.wv = matrix(kD, kv);
      }
      L.attn.wo = matrix(q, kD);
      L.ffn_norm = norm();
      L.gate = matrix(kD, kFf);
      L.up = matrix(kD, kFf);
      L.down = matrix(kFf, kD);
      m.layers.push_back(L);
    }
    m.output_norm = norm();
    // Gives memory to the tensors the context holds by now, so it comes after the last weight is
    // made and before the first is set.
    wbuf = ggml_backend_alloc_ctx_tensors(wctx, rt.main);
    for (auto& [t, spread] : fill) {
      const auto n = static_cast<size_t>(ggml_nelements(t));
      std::vector<float> v = spread > 0 ? uniform(n, seed++, -spread, spread) : uniform(n, seed++, 0.8f, 1.2f);
      std::vector<uint8_t> bytes(ggml_nbytes(t));
      // Converts to whatever type the tensor has, so the f32 norms, f16 and q8_0 matrices share
      // this path.
      ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
      ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    m.d_model = kD;
    m.rms_eps = 1e-6f;
    m.embed_scale = 12.0f;
    m.residual_scale = 0.22f;
    m.attn.n_head = kHeads;
    m.attn.n_head_kv = kKvHeads;
    m.attn.head_dim = kHeadDim;
    // 4 / 2 = 2 query heads read each key head.
    m.attn.n_rep = kHeads / kKvHeads;
    m.attn.attn_scale = 0.25f;
    m.attn.flash_attn = 1;
  }
  // The buffer came from the runtime's backend, so it goes before the runtime does.
  ~Stack() {
    if (wbuf) ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    core_runtime_free(rt);
  }

  // The whole stack and the final norm in one graph over all n rows.
  std::vector<float> one_graph(const std::vector<float>& x, int n) {
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
    core_graph g(rt, 1024);
    ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "rows", kD, n);
    ggml_tensor* pos = core_graph_in(g.ctx, GGML_TYPE_I32, "positions", n);
    ggml_tensor* y = core_decoder_layers(g.ctx, g.gf, in, m, nullptr, pos, nullptr, 0);
    // The single row of 64 norm weights is broadcast over the n rows.
    core_graph_out(g.gf, ggml_mul(g.ctx, ggml_rms_norm(g.ctx, y, m.rms_eps), m.output_norm), "out");
    EXPECT_TRUE(core_runtime_compute(rt, g.gf,
                                     {{"rows", x.data(), x.size() * sizeof(float)},
                                      {"positions", positions.data(), positions.size() * sizeof(int32_t)}},
                                     "one graph"));
    return core_runtime_output_values(rt, g.gf, "out", x.size());
  }
};

TEST(DecoderFullPass, BlocksOfRowsGiveTheBitsOfOneGraph) {
  struct Case {
    const char* name;
    int rows;
    ggml_type type;
    bool fused;
    int threads;
  };
  // Counts are chosen around 256: 700 is 2 · 256 + 188, and 769 is 3 · 256 + 1, a single row past
  // three blocks.
  const Case cases[] = {
      {"a few rows, one short block", 5, GGML_TYPE_Q8_0, false, 4},
      {"one block exactly", 256, GGML_TYPE_Q8_0, false, 4},
      {"the last block takes the rest", 700, GGML_TYPE_Q8_0, false, 4},
      {"a rest shorter than a query tile", 769, GGML_TYPE_Q8_0, false, 3},
      {"f16 weights", 600, GGML_TYPE_F16, false, 4},
      {"fused projections, one thread", 530, GGML_TYPE_Q8_0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s(c.type, c.fused, c.threads);
    const std::vector<float> x = uniform(static_cast<size_t>(c.rows) * kD, 5, -0.1f, 0.1f);
    const std::vector<float> want = s.one_graph(x, c.rows);
    // The full pass overwrites its input with its result, so it works on a copy.
    std::vector<float> got = x;
    ASSERT_TRUE(core_decoder_full_pass(s.rt, s.m, got.data(), c.rows));
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    // Comparing bytes tells -0 from 0, which == would not. Counting gives one failure line instead
    // of up to 769 · 64 = 49216.
    for (size_t i = 0; i < got.size(); ++i) differ += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "of " << got.size() << " values";
  }
}

}  // namespace
