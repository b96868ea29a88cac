// The whisper-style encoder's attention block on its own: grouped heads, rotation of the
// whole head or of its first dimensions, biases and a mask, against the double-precision
// reference. The families' encoders cover the layer, stem and projector end to end.

#include "engine/core/whisper_encoder.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "testing/reference_ops.h"

namespace {

namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// Each case runs the block as a ggml graph, then repeats the calculation step by step with the
// reference operations on copies of the same random weights: projections, rotation, attention,
// output projection. A difference therefore comes from the block's arithmetic and not from its
// input.
TEST(VoxtralAttnBlock, MatchesTheReference) {
  struct Case {
    const char* name;
    // An n_rot of 0 with rotate set means the whole head turns; a positive value turns that many
    // leading dimensions of it.
    int heads, kv_heads, n_rot;
    bool rotate, biases, causal, contiguous;
  };
  const Case cases[] = {
      {"plain encoder heads", 2, 2, 0, false, true, false, true},
      {"grouped heads, whole-head rotation, causal mask", 4, 2, 0, true, false, true, true},
      {"partial rotation on the first 4 of 8", 2, 2, 4, true, true, false, true},
      {"views left uncopied", 2, 1, 0, true, false, false, false},
  };
  // The head size is fixed, not D divided by the heads: with 4 heads the queries are 4 * 8 = 32
  // wide and wo brings them back to 16.
  const int D = 16, hd = 8, T = 5;
  // The generator is shared by the cases, so reordering or adding one changes the weights of those
  // after it.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_context* g = ggml_init({16 * 1024 * 1024, nullptr, false});
    auto random = [&](int64_t n0, int64_t n1, Vec& keep) {
      ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, n0, n1);
      auto* p = static_cast<float*>(t->data);
      keep.resize(static_cast<size_t>(n0 * n1));
      // The same float goes to the tensor and to the reference's copy, with n0 running fastest in
      // both.
      for (int64_t i = 0; i < n0 * n1; ++i) keep[static_cast<size_t>(i)] = p[i] = u(rng);
      return t;
    };
    const int Q = c.heads * hd, KV = c.kv_heads * hd;
    Vec x, wq, wk, wv, wo, bq, bk, bv, bo;
    core_attn_weights w;
    ggml_tensor* tx = random(D, T, x);
    w.wq = random(D, Q, wq);
    w.wk = random(D, KV, wk);
    w.wv = random(D, KV, wv);
    w.wo = random(Q, D, wo);
    if (c.biases) {
      w.bq = ggml_reshape_1d(g, random(Q, 1, bq), Q);
      w.bk = ggml_reshape_1d(g, random(KV, 1, bk), KV);
      w.bv = ggml_reshape_1d(g, random(KV, 1, bv), KV);
      w.bo = ggml_reshape_1d(g, random(D, 1, bo), D);
    }
    ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, T);
    for (int i = 0; i < T; ++i) static_cast<int32_t*>(pos->data)[i] = 3 + i;
    ggml_tensor* mask = nullptr;
    if (c.causal) {
      // Row q holds what is added to the scores of query q: 0 keeps a key, minus infinity removes
      // it. Query 1 sees keys 0 and 1 only.
      mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, T, T);
      for (int q = 0; q < T; ++q)
        for (int k = 0; k < T; ++k)
          static_cast<ggml_fp16_t*>(mask->data)[q * T + k] =
              ggml_fp32_to_fp16(k <= q ? 0.0f : -std::numeric_limits<float>::infinity());
    }
    voxtral_attn_params p;
    p.n_head = c.heads;
    p.n_head_kv = c.kv_heads;
    p.head_dim = hd;
    // With 4 query heads on 2 key heads, each key and value head serves 2 query heads.
    p.n_rep = c.heads / c.kv_heads;
    p.scale = 1.0f / std::sqrt(static_cast<float>(hd));
    p.rope_n_ctx = 1500;
    p.rope_base = 10000.0f;
    p.n_rot = c.n_rot;
    p.contiguous = c.contiguous;
    ggml_tensor* out = voxtral_attn_block(g, tx, w, c.rotate ? pos : nullptr, mask, p);
    ggml_cgraph* gf = ggml_new_graph(g);
    ggml_build_forward_expand(gf, out);
    ASSERT_EQ(ggml_graph_compute_with_ctx(g, gf, 2), GGML_STATUS_SUCCESS);

    Mat rows;
    for (int t = 0; t < T; ++t) rows.emplace_back(x.begin() + t * D, x.begin() + (t + 1) * D);
    Mat q = ref::linear(rows, wq, c.biases ? &bq : nullptr);
    Mat k = ref::linear(rows, wk, c.biases ? &bk : nullptr);
    const Mat v = ref::linear(rows, wv, c.biases ? &bv : nullptr);
    // Queries and keys turn head by head before the scores are taken, at the positions 3 + t given
    // to the block. Values are not rotated. Keys need their own loop because they can have fewer
    // heads.
    if (c.rotate) {
      const int n_rot = c.n_rot > 0 ? c.n_rot : hd;
      for (int t = 0; t < T; ++t) {
        for (int h = 0; h < c.heads; ++h) ref::rope(q[t].data() + h * hd, n_rot, 3 + t, 10000.0, true);
        for (int h = 0; h < c.kv_heads; ++h) ref::rope(k[t].data() + h * hd, n_rot, 3 + t, 10000.0, true);
      }
    }
    // The lambda repeats the mask's rule, ki <= qi, as a yes or no per pair.
    const Mat a = ref::attention(q, k, v, c.heads, c.kv_heads, hd, 1.0 / std::sqrt(hd),
                                 [&](size_t qi, size_t ki) { return !c.causal || ki <= qi; });
    const Mat want = ref::linear(a, wo, c.biases ? &bo : nullptr);
    Vec flat;
    for (const Vec& r : want) flat.insert(flat.end(), r.begin(), r.end());
    // The tolerance leaves room for float against double; both sides hold T * D = 80 values, row
    // after row.
    EXPECT_LT(ref::max_abs_diff(static_cast<const float*>(out->data), flat), 1e-4);
    ggml_free(g);
  }
}

}  // namespace
