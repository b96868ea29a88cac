/*
 * Adds the nodes of frame convolutions and of a transformer encoder layer to a ggml graph; the
 * numbers are computed when the graph runs. A layer has two halves: core_wav_layer_keys makes the
 * keys and transposed values, and core_wav_layer_rows runs the queries against them and then the
 * feed-forward part. Both normalise the layer input themselves, so they need the same x, eps and
 * pre_norm, which core_wav_encoder_layer ensures.
 */
#include "engine/core/wav_encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

ggml_tensor* core_gelu_tanh(ggml_context* c, ggml_tensor* x) {
  // 0.5·(1 + tanh(u)) = sigmoid(2u), with u = k·x·(1 + a·x²): five passes over x
  constexpr float k2 = 2.0f * 0.7978845608f;
  // Scale and bias fold 2u into x·(k2·a·x² + k2). For x = 1 that is about 1.667, whose sigmoid is
  // 0.841.
  ggml_tensor* u2 = ggml_mul(c, x, ggml_scale_bias(c, ggml_sqr(c, x), k2 * 0.044715f, k2));
  return ggml_mul(c, x, ggml_sigmoid(c, u2));
}

ggml_tensor* core_conv1d_frames(ggml_context* c, ggml_tensor* w, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* col = ggml_im2col(c, w, x, stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);
  // Each column of col is one window over all input channels, so flattening the kernel the same
  // way turns the convolution into one matrix product, shaped [channels, frames].
  return ggml_mul_mat(c, ggml_reshape_2d(c, w, w->ne[0] * w->ne[1], w->ne[2]), col);
}

std::vector<ggml_tensor*> core_grouped_conv_frames(ggml_context* c, ggml_tensor* x, ggml_tensor* w, int groups, int pad,
                                                   int skip, int64_t outputs, int64_t piece_columns) {
  const int64_t T = x->ne[0], cg = x->ne[1] / groups, K = w->ne[0];
  const int64_t n = outputs < 0 ? T : outputs;
  std::vector<ggml_tensor*> outs;
  for (int gi = 0; gi < groups; ++gi) {
    ggml_tensor* xg = ggml_view_2d(c, x, T, cg, x->nb[1], static_cast<size_t>(gi) * cg * x->nb[1]);
    ggml_tensor* wg = ggml_view_3d(c, w, K, cg, cg, w->nb[1], w->nb[2], static_cast<size_t>(gi) * cg * w->nb[2]);
    ggml_tensor* col = ggml_im2col(c, wg, xg, 1, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);
    ggml_tensor* w2 = ggml_reshape_2d(c, wg, K * cg, cg);
    const int64_t cols = col->ne[1], piece = piece_columns > 0 ? piece_columns : cols;
    ggml_tensor* y = nullptr;  // [cg, T + 2·pad − K + 1]
    // Pieces bound the size of one product without changing the result: 10 columns in pieces of 4
    // run as 4, 4 and 2.
    for (int64_t j = 0; j < cols; j += piece) {
      const int64_t m = std::min(piece, cols - j);
      ggml_tensor* part =
          ggml_mul_mat(c, w2, m == cols ? col : ggml_view_2d(c, col, col->ne[0], m, col->nb[1], j * col->nb[1]));
      y = y ? ggml_concat(c, y, part, 1) : part;
    }
    // skip + n must stay within the columns of y. An even kernel with pad K/2 gives T + 1 columns,
    // one more than the default n.
    outs.push_back(ggml_cont(c, ggml_view_2d(c, y, cg, n, y->nb[1], static_cast<size_t>(skip) * y->nb[1])));
  }
  return outs;
}

namespace {

ggml_tensor* attn_input(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, float eps, bool pre_norm) {
  return pre_norm ? core_layer_norm(c, x, L.ln1_w, L.ln1_b, eps) : x;
}

// [d, T, nh] of one projection of s [H, T]
ggml_tensor* heads(ggml_context* c, ggml_tensor* s, ggml_tensor* w, ggml_tensor* b, int64_t nh) {
  const int64_t d = s->ne[0] / nh, T = s->ne[1];
  // Heads move to the third dimension, where ggml_mul_mat treats them as a batch.
  return ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, core_linear(c, s, w, b), d, nh, T), 0, 2, 1, 3));
}

}  // namespace

core_wav_keys core_wav_layer_keys(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, int n_heads, float eps,
                                  bool pre_norm) {
  ggml_tensor* s = attn_input(c, x, L, eps, pre_norm);
  core_wav_keys kv;
  kv.k = heads(c, s, L.k_w, L.k_b, n_heads);
  // Transposed so that the product with the attention weights sums over the key frames.
  kv.vt = ggml_cont(c, ggml_permute(c, heads(c, s, L.v_w, L.v_b, n_heads), 1, 0, 2, 3));  // [T, d, nh]
  return kv;
}

ggml_tensor* core_wav_layer_rows(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, int n_heads, float eps,
                                 bool pre_norm, const core_wav_keys& kv, int query_rows) {
  const int64_t H = x->ne[0], nh = n_heads, d = H / nh, T = x->ne[1];
  ggml_tensor* q = heads(c, attn_input(c, x, L, eps, pre_norm), L.q_w, L.q_b, nh);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int64_t rows = query_rows > 0 ? query_rows : T;
  ggml_tensor* ctxv = nullptr;  // [d, T, nh]
  // The softmax runs over the keys, separately for each query, so splitting the queries only
  // shrinks the weight tensor.
  for (int64_t i0 = 0; i0 < T; i0 += rows) {
    const int64_t m = std::min(rows, T - i0);
    ggml_tensor* qb = ggml_view_3d(c, q, d, m, nh, q->nb[1], q->nb[2], static_cast<size_t>(i0) * q->nb[1]);
    ggml_tensor* kq = ggml_soft_max_ext(c, ggml_mul_mat(c, kv.k, qb), nullptr, scale, 0.0f);  // [keys, m, nh]
    ggml_tensor* part = ggml_mul_mat(c, kv.vt, kq);
    ctxv = ctxv ? ggml_concat(c, ctxv, part, 1) : part;
  }
  ctxv = ggml_reshape_2d(c, ggml_cont(c, ggml_permute(c, ctxv, 0, 2, 1, 3)), H, T);
  ggml_tensor* a = ggml_add(c, x, core_linear(c, ctxv, L.out_w, L.out_b));
  ggml_tensor *h, *r;
  if (pre_norm) {
    h = core_layer_norm(c, a, L.ln2_w, L.ln2_b, eps);
    // Pre-norm adds the feed-forward output to the unnormalised sum; post-norm adds it to the
    // normalised one.
    r = a;
  } else {
    h = r = core_layer_norm(c, a, L.ln1_w, L.ln1_b, eps);
  }
  ggml_tensor* f = core_gelu_tanh(c, core_linear(c, h, L.fc1_w, L.fc1_b));
  x = ggml_add(c, r, core_linear(c, f, L.fc2_w, L.fc2_b));
  return pre_norm ? x : core_layer_norm(c, x, L.ln2_w, L.ln2_b, eps);
}

ggml_tensor* core_wav_encoder_layer(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, int n_heads, float eps,
                                    bool pre_norm, int query_rows) {
  return core_wav_layer_rows(c, x, L, n_heads, eps, pre_norm, core_wav_layer_keys(c, x, L, n_heads, eps, pre_norm),
                             query_rows);
}
