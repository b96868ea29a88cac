#include "engine/core/whisper_encoder.h"

#include <algorithm>

#include "engine/core/mel.h"

namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, x, b) : x;
}

}  // namespace

ggml_tensor* core_conv1d_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* cols = ggml_im2col(ctx, w, x, stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);  // [in·K, T']
  return ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]),
                      ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]));
}

namespace {

// out × W′ × H′ × N: the product of the kernel with the f32 columns of x.
ggml_tensor* conv2d_channels_first(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* cols =
      ggml_im2col(ctx, w, x, stride, stride, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [in·KH·KW, W′, H′, N]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]),
                                ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]));
  return ggml_reshape_4d(ctx, y, w->ne[3], cols->ne[1], cols->ne[2], cols->ne[3]);
}

}  // namespace

ggml_tensor* core_conv2d_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int pad) {
  if (x->ne[3] != 1)
    return ggml_cont(ctx, ggml_permute(ctx, conv2d_channels_first(ctx, w, x, stride, pad), 2, 0, 1, 3));
  // columns first, so the product comes out as W′ × H′ × out: the output, often a graph's
  // largest tensor, is then never copied into that order beside itself
  ggml_tensor* cols =
      ggml_im2col(ctx, w, x, stride, stride, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [in·KH·KW, W′, H′, 1]
  ggml_tensor* kernel = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]);
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                                kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32));
  return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], w->ne[3], 1);
}

namespace {

// The same over channels-innermost x (in × W × H × N, contiguous) with the kernel as
// core_conv2d_kernel_channels_last gives it: read as one channel whose rows hold W·in values,
// each output's columns are KH copies of KW·in consecutive values, not in·KH·KW single ones.
ggml_tensor* conv2d_channels_last(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad) {
  const int64_t C = kernel->ne[0], KW = kernel->ne[1], KH = kernel->ne[2], out = kernel->ne[3];
  ggml_tensor* shape = ggml_reshape_4d(ctx, kernel, C * KW, KH, 1, out);
  ggml_tensor* rows = ggml_reshape_4d(ctx, x, C * x->ne[1], x->ne[2], 1, x->ne[3]);
  const int s = stride * static_cast<int>(C), p = pad * static_cast<int>(C);
  ggml_tensor* cols = ggml_im2col(ctx, shape, rows, s, stride, p, pad, 1, 1, true, GGML_TYPE_F32);  // [KH·KW·in, W′, H′, N]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, C * KW * KH, out),
                                ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]));
  return ggml_reshape_4d(ctx, y, out, cols->ne[1], cols->ne[2], cols->ne[3]);
}

}  // namespace

ggml_tensor* core_conv2d_kernel_channels_last(ggml_context* ctx, ggml_tensor* w) {
  return ggml_cont(ctx, ggml_permute(ctx, w, 1, 2, 0, 3));
}

ggml_tensor* core_conv2d_gelu_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride,
                                  int pad, ggml_tensor* kernel) {
  // x as an earlier call left it (a permuted view of channels-innermost values): read those in place
  ggml_tensor* inner = x->op == GGML_OP_PERMUTE ? x->src[0] : nullptr;
  const bool channels_last = inner && ggml_is_contiguous(inner) && inner->ne[0] == w->ne[2] &&
                             x->nb[2] == sizeof(float) && inner->ne[1] == x->ne[0] && inner->ne[2] == x->ne[1];
  ggml_tensor* y = channels_last
                       ? conv2d_channels_last(ctx, kernel ? kernel : core_conv2d_kernel_channels_last(ctx, w), inner,
                                              stride, pad)
                       : conv2d_channels_first(ctx, w, x, stride, pad);
  if (b) y = ggml_add(ctx, y, b);
  return ggml_permute(ctx, ggml_gelu_erf(ctx, y), 2, 0, 1, 3);
}

namespace {

struct attn_heads {
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;  // [hd, T, heads], or as by_head leaves them
};

// The projections of x, rotated and widened to the query heads, each head's rows together.
attn_heads heads_of(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                    const voxtral_attn_params& p, bool want_q, bool want_kv) {
  const int64_t T = x->ne[1], hd = p.head_dim;
  // dimensions past n_rot pass through the rotation unchanged
  const int n_rot = p.n_rot > 0 && p.n_rot < hd ? p.n_rot : static_cast<int>(hd);
  auto rotate = [&](ggml_tensor* t) {
    if (positions == nullptr) return t;
    return ggml_rope_ext(ctx, t, positions, nullptr, n_rot, GGML_ROPE_TYPE_NEOX, p.rope_n_ctx, p.rope_base, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
  };
  auto widen = [&](ggml_tensor* t) {
    if (p.n_rep <= 1) return t;
    t = ggml_reshape_4d(ctx, t, hd, 1, p.n_head_kv, T);
    t = ggml_repeat_4d(ctx, t, hd, p.n_rep, p.n_head_kv, T);
    return ggml_cont(ctx, ggml_reshape_3d(ctx, t, hd, p.n_head, T));
  };
  auto by_head = [&](ggml_tensor* t) {
    t = ggml_permute(ctx, t, 0, 2, 1, 3);
    return p.contiguous ? ggml_cont(ctx, t) : t;
  };
  attn_heads h;
  if (want_q) h.q = by_head(rotate(ggml_reshape_3d(ctx, linear(ctx, x, w.wq, w.bq), hd, p.n_head, T)));
  if (want_kv) {
    h.k = by_head(widen(rotate(ggml_reshape_3d(ctx, linear(ctx, x, w.wk, w.bk), hd, p.n_head_kv, T))));
    h.v = by_head(widen(ggml_reshape_3d(ctx, linear(ctx, x, w.wv, w.bv), hd, p.n_head_kv, T)));
  }
  return h;
}

ggml_tensor* attend(ggml_context* ctx, const attn_heads& h, const core_attn_weights& w, ggml_tensor* mask,
                    const voxtral_attn_params& p) {
  ggml_tensor* o = ggml_flash_attn_ext(ctx, h.q, h.k, h.v, mask, p.scale, 0.0f, 0.0f);
  return linear(ctx, ggml_reshape_2d(ctx, o, int64_t{p.head_dim} * p.n_head, h.q->ne[1]), w.wo, w.bo);
}

// x + attention, then x + down·gelu(up·LN(x)): the rest of a layer once its heads are made.
ggml_tensor* layer_rest(ggml_context* ctx, ggml_tensor* x, const core_whisper_layer& L, const attn_heads& h,
                        const voxtral_attn_params& p) {
  x = ggml_add(ctx, x, attend(ctx, h, L.attn, nullptr, p));
  ggml_tensor* f = core_layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
  f = ggml_gelu_erf(ctx, linear(ctx, f, L.up_w, L.up_b));
  return ggml_add(ctx, x, linear(ctx, f, L.down_w, L.down_b));
}


}  // namespace

ggml_tensor* voxtral_attn_block(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                                ggml_tensor* mask, const voxtral_attn_params& p) {
  return attend(ctx, heads_of(ctx, x, w, positions, p, true, true), w, mask, p);
}

ggml_tensor* core_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (b) return ggml_norm_affine(ctx, x, w, b, 1e-5f);
  return ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
}

ggml_tensor* core_whisper_layer_forward(ggml_context* ctx, ggml_tensor* x, const core_whisper_layer& L,
                                        ggml_tensor* positions, const voxtral_attn_params& p) {
  ggml_tensor* h = core_layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
  return layer_rest(ctx, x, L, heads_of(ctx, h, L.attn, positions, p, true, true), p);
}

constexpr int kBlockNodes = 256;

bool core_whisper_layers_in_blocks(core_runtime& rt, const std::vector<core_whisper_layer>& layers,
                                   const voxtral_attn_params& p, bool rotate, float* x, int n, int d, int block_rows,
                                   const std::function<void(size_t layer)>& after_layer) {
  if (x == nullptr || n < 1 || d < 1) return false;
  const auto rows_all = static_cast<size_t>(n), dd = static_cast<size_t>(d);
  std::vector<int32_t> positions(rows_all);
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
  core_rows_kv kv;  // one layer's keys and values of every row at a time
  if (!kv.alloc(rt, p.head_dim, n, p.n_head)) return false;
  const core_row_blocks blocks(n, std::max(kCoreBlockLeast, block_rows / kCoreBlockLeast * kCoreBlockLeast),
                               kCoreBlockLeast);
  for (size_t i = 0; i < layers.size(); ++i) {
    const core_whisper_layer& L = layers[i];
    // block b's graph over its rows: its inputs and the heads of its normed rows
    struct block_graph {
      core_graph g;
      ggml_tensor* in = nullptr;
      attn_heads h;
      std::vector<core_graph_input> inputs;
      size_t first = 0, bytes = 0;
      explicit block_graph(core_runtime& r) : g(r, kBlockNodes) {}
    };
    auto start = [&](block_graph& k, int b, bool queries) {
      k.first = static_cast<size_t>(blocks.first(b));
      const size_t first = k.first;
      const int rows = blocks.end(b) - blocks.first(b);
      k.bytes = static_cast<size_t>(rows) * dd * sizeof(float);
      k.in = core_graph_in(k.g.ctx, GGML_TYPE_F32, "rows", d, rows);
      ggml_tensor* pos = rotate ? core_graph_in(k.g.ctx, GGML_TYPE_I32, "positions", rows) : nullptr;
      ggml_tensor* normed = core_layer_norm(k.g.ctx, k.in, L.attn_norm_w, L.attn_norm_b);
      k.h = heads_of(k.g.ctx, normed, L.attn, pos, p, queries, !queries);
      k.inputs = {{"rows", x + first * dd, k.bytes}};
      if (rotate) k.inputs.push_back({"positions", positions.data() + first, static_cast<size_t>(rows) * sizeof(int32_t)});
    };
    for (int b = 0; b < blocks.count; ++b) {  // the layer's keys and values of every row first
      block_graph k(rt);
      start(k, b, false);
      kv.store(k.g.ctx, k.g.gf, k.h.k, k.h.v, static_cast<int64_t>(k.first));
      if (!core_runtime_compute(rt, k.g.gf, k.inputs, "encoder keys")) return false;
    }
    for (int b = 0; b < blocks.count; ++b) {  // then each block's queries over all of them
      block_graph k(rt);
      start(k, b, true);
      k.h.k = kv.k;
      k.h.v = kv.v;
      ggml_tensor* y = layer_rest(k.g.ctx, k.in, L, k.h, p);
      core_graph_out(k.g.gf, y, "rows_out");
      if (!core_runtime_compute(rt, k.g.gf, k.inputs, "encoder rows")) return false;
      // the keys of this layer are all taken, so the rows are written over in place
      ggml_backend_tensor_get(y, x + k.first * dd, 0, k.bytes);
    }
    if (after_layer) after_layer(i);
  }
  return true;
}

ggml_tensor* core_whisper_conv_stem(ggml_context* ctx, ggml_tensor* mel, ggml_tensor* conv1_w, ggml_tensor* conv1_b,
                                    ggml_tensor* conv2_w, ggml_tensor* conv2_b) {
  // im2col wants time as rows: T × n_mels in, [out, T'] back, transposed between the two
  ggml_tensor* y = core_conv1d_f32(ctx, conv1_w, mel, 1, 1);
  if (conv1_b) y = ggml_add(ctx, y, conv1_b);
  y = ggml_gelu_erf(ctx, y);
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // T × channels
  y = core_conv1d_f32(ctx, conv2_w, y, 2, 1);
  if (conv2_b) y = ggml_add(ctx, y, conv2_b);
  return ggml_gelu_erf(ctx, y);
}

ggml_tensor* core_stack4_projector(ggml_context* ctx, ggml_tensor* y, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                                   ggml_tensor* b2) {
  const int64_t D = y->ne[0], a = y->ne[1] / 4;
  if (4 * a != y->ne[1]) y = ggml_view_2d(ctx, y, D, 4 * a, y->nb[1], 0);
  y = ggml_reshape_2d(ctx, ggml_cont(ctx, y), 4 * D, a);
  y = ggml_gelu_erf(ctx, linear(ctx, y, w1, b1));
  return linear(ctx, y, w2, b2);
}

core_mel_params core_whisper_mel_params(int n_mels, int n_threads) {
  core_mel_params p;
  p.n_fft = 400;
  p.hop_length = 160;
  p.win_length = 400;
  p.n_mels = n_mels;
  p.log_mode = 1;
  p.floor_mode = 1;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 1;
  p.filters_bin_major = 1;
  p.double_accumulate = 1;
  p.log_floor = 1e-10f;
  p.center = 1;
  p.n_threads = n_threads;
  return p;
}

std::vector<float> core_whisper_log_mel(const float* samples, int n_samples, const std::vector<float>& window,
                                        const std::vector<float>& filters, const core_mel_params& p, int* n_frames) {
  *n_frames = 0;
  return core_mel_spectrogram(samples, n_samples, window.data(), static_cast<int>(window.size()), filters.data(), 201,
                              core_fft_scratch, p, n_frames);
}

std::vector<float> core_whisper_log_mel(const float* samples, int n_samples, const std::vector<float>& window,
                                        const std::vector<float>& filters, int n_mels, bool reflect, bool drop_last,
                                        int min_frames, int n_threads, int* n_frames) {
  core_mel_params p = core_whisper_mel_params(n_mels, n_threads);
  p.reflect_pad = reflect ? 1 : 0;
  p.drop_last_frame = drop_last ? 1 : 0;
  p.min_frames = min_frames;
  return core_whisper_log_mel(samples, n_samples, window, filters, p, n_frames);
}
