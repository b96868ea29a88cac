// granite-nle projector. Pass A normalises each concatenated encoder layer's output on its
// own and projects them together to the projector's width; pass B cuts the frames into
// windows where Q queries (each the learned query plus the mean of its R frames) attend to
// the window's frames plus a learned position table, through a few small transformer
// layers. The windows run side by side in graphs of a group of them.

#include <algorithm>
#include <cstring>

#include "engine/core/attention.h"
#include "engine/core/sonus_log.h"
#include "engine/families/granite_nle/granite_nle_impl.h"

namespace {

constexpr int kPassANodes = 256;
constexpr int kWindowNodes = 128;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, const core_affine& n, float eps) {
  return core_layer_norm(ctx, x, n, eps);
}

float* pass_a(granite_nle_context* c, const float* enc, int T) {
  const granite_nle_hparams& h = c->hp;
  const granite_nle_projector& P = c->proj;
  const int64_t K = h.proj_num_encoder_layers, D = h.proj_encoder_dim, W = K * D;
  core_graph g(c->rt, kPassANodes + 4 * static_cast<int>(K));
  ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "qformer_pa_in", W, T);
  ggml_tensor* x = nullptr;
  for (int64_t k = 0; k < K; ++k) {
    ggml_tensor* slice =
        ggml_cont(g.ctx, ggml_view_2d(g.ctx, in, D, T, in->nb[1], static_cast<size_t>(k * D) * sizeof(float)));
    slice = norm(g.ctx, slice, P.layer_norms[static_cast<size_t>(k)], h.proj_layernorm_eps);
    x = x ? ggml_concat(g.ctx, x, slice, 0) : slice;
  }
  x = ggml_gelu_erf(g.ctx, core_linear(g.ctx, x, P.layer_proj));
  core_graph_out(g.gf, x, "qformer_pa_out");
  if (!core_runtime_compute(c->rt, g.gf, {{"qformer_pa_in", enc, static_cast<size_t>(T) * W * sizeof(float)}},
                            "projector pass A"))
    return nullptr;
  return core_runtime_output(c->rt, g.gf, "qformer_pa_out", static_cast<size_t>(T) * h.proj_hidden_size);
}

// The query transformer over n_win windows of B frames: [llm_dim, Q, n_win].
ggml_tensor* build_windows(granite_nle_context* c, ggml_context* ctx, int64_t n_win) {
  const granite_nle_hparams& h = c->hp;
  const granite_nle_projector& P = c->proj;
  const int64_t hid = h.proj_hidden_size, B = h.proj_block_size, R = h.proj_downsample_rate, Q = B / R;
  const int64_t heads = h.proj_n_heads, e = hid / heads;
  const float eps = h.proj_layernorm_eps;
  ggml_tensor* in = core_graph_in(ctx, GGML_TYPE_F32, "qformer_blk_in", hid * B, n_win);
  in = ggml_reshape_3d(ctx, in, hid, B, n_win);
  // query r starts as its learned row plus the mean of frames rR ... rR + R - 1
  ggml_tensor* groups = ggml_view_4d(ctx, in, hid, R, Q, n_win, in->nb[1], in->nb[1] * R, in->nb[2], 0);
  ggml_tensor* mean = ggml_mean(ctx, ggml_cont(ctx, ggml_permute(ctx, groups, 1, 0, 2, 3)));  // [1, hid, Q, n_win]
  ggml_tensor* q = ggml_add(ctx, ggml_reshape_3d(ctx, mean, hid, Q, n_win), P.query);
  ggml_tensor* kv = ggml_add(ctx, in, P.window_positions);
  for (const granite_nle_proj_layer& L : P.layers) {
    ggml_tensor* a = norm(ctx, q, L.attn_norm, eps);
    ggml_tensor* o = core_window_attention(ctx, core_linear(ctx, a, L.attn_q), core_linear(ctx, kv, L.attn_k),
                                           core_linear(ctx, kv, L.attn_v), e, heads);
    q = ggml_add(ctx, q, core_linear(ctx, o, L.attn_o));
    ggml_tensor* m = norm(ctx, q, L.mlp_norm, eps);
    q = ggml_add(ctx, q, core_linear(ctx, ggml_silu(ctx, core_linear(ctx, m, L.mlp_fc1)), L.mlp_fc2));
  }
  return core_linear(ctx, norm(ctx, q, P.out_norm, eps), P.out_linear);
}

}  // namespace

float* granite_nle_run_projector(granite_nle_context* c, const float* enc, int T, int width, int* out_rows,
                                 int* out_width) {
  if (c == nullptr || enc == nullptr || T < 1 || width < 1) return nullptr;
  granite_nle_timer timer("run_projector");
  const granite_nle_hparams& h = c->hp;
  if (c->proj.query == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "projector tensors not loaded");
    return nullptr;
  }
  const int64_t KD = int64_t{h.proj_num_encoder_layers} * h.proj_encoder_dim;
  if (width != KD) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "proj input dim %d != K*D=%lld", width, static_cast<long long>(KD));
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "projector pass A failed");
    return nullptr;
  }
  const int B = static_cast<int>(h.proj_block_size), Q = B / static_cast<int>(h.proj_downsample_rate);
  const int n_win = (T + B - 1) / B, hid = static_cast<int>(h.proj_hidden_size), dim = static_cast<int>(h.proj_llm_dim);
  if (c->params.verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  projector: T=%d nblocks=%d q_len=%d hidden=%d → %d × %d\n", T, n_win, Q, hid,
              n_win * Q, dim);
  }
  const size_t count = static_cast<size_t>(n_win) * Q * dim;
  float* out = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (out == nullptr) return nullptr;
  // windows a group at a time: each window reads only its own frames
  const core_row_blocks groups(n_win, std::max(1, c->projector_windows), kGraniteNleLeastWindows);
  for (int k = 0; k < groups.count; ++k) {
    const int w0 = groups.first(k), w1 = groups.end(k), first = w0 * B, frames = std::min(T, w1 * B) - first;
    float* a = pass_a(c, enc + static_cast<size_t>(first) * static_cast<size_t>(KD), frames);
    if (a == nullptr) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "projector pass A failed");
      std::free(out);
      return nullptr;
    }
    // the last window is padded with zero frames, which the queries attend to like real ones
    std::vector<float> padded(static_cast<size_t>(w1 - w0) * B * hid, 0.0f);
    std::memcpy(padded.data(), a, static_cast<size_t>(frames) * hid * sizeof(float));
    std::free(a);
    core_graph g(c->rt, kWindowNodes + 48 * static_cast<int>(h.proj_n_layers));
    ggml_tensor* y = build_windows(c, g.ctx, w1 - w0);
    core_graph_out(g.gf, y, "qformer_blk_out");
    if (!core_runtime_compute(c->rt, g.gf, {{"qformer_blk_in", padded.data(), padded.size() * sizeof(float)}},
                              "projector window")) {
      std::free(out);
      return nullptr;
    }
    const size_t rows = static_cast<size_t>(w1 - w0) * Q * dim;
    ggml_backend_tensor_get(y, out + static_cast<size_t>(w0) * Q * dim, 0, rows * sizeof(float));
  }
  if (c->params.verbosity >= 2) {
    const core_value_stats st = core_value_stats_of(out, count);
    sonus_log(GGML_LOG_LEVEL_INFO, "  projector out: (%d, %d) min=%.6f max=%.6f mean=%.6f\n", n_win * Q, dim, st.lo,
              st.hi, st.mean);
  }
  if (out_rows) *out_rows = n_win * Q;
  if (out_width) *out_width = dim;
  return out;
}
