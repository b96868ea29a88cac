#pragma once
// Conformer blocks that the speech encoders share: the half-step feed-forward, the
// convolution module (pointwise up, GLU, depthwise convolution over time, batch norm folded
// into a scale and shift, SiLU, pointwise down), block-local self-attention with or
// without a learned relative-position term, and what prepares their weights at load
// (batch-norm folding, relative-position lookup tables). Each block comes as graph
// building and, for the encoders' step-by-step path, as a small graph run on its own or a
// host loop over rows.

#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/runtime.h"

// ggml_norm over the first dimension, then × w and + b when given.
ggml_tensor* core_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
// w · x (+ b when given).
ggml_tensor* core_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// A product's weight and bias, or a norm's scale and shift; either may be null.
struct core_affine {
  ggml_tensor *w = nullptr, *b = nullptr;
};
inline ggml_tensor* core_layer_norm(ggml_context* ctx, ggml_tensor* x, const core_affine& n, float eps) {
  return core_layer_norm(ctx, x, n.w, n.b, eps);
}
inline ggml_tensor* core_linear(ggml_context* ctx, ggml_tensor* x, const core_affine& l) {
  return core_linear(ctx, x, l.w, l.b);
}
// First half of the first dimension times the sigmoid of the second half.
ggml_tensor* core_glu(ggml_context* ctx, ggml_tensor* x);

// e^v within a few ulp over [−86, 88] (clamped outside), in a form the compiler vectorises: the
// activations' sigmoids over whole frames call it.
inline float core_vexp(float v) {
  v = std::max(-86.0f, std::min(88.0f, v));
  const float r = (v * 1.44269504f + 12582912.0f) - 12582912.0f;           // the nearest integer to v / ln 2
  const float f = v - r * 0.693145751953125f - r * 1.428606765330187e-6f;  // |f| <= ln 2 / 2
  float p = ((((((1.0f / 720) * f + 1.0f / 120) * f + 1.0f / 24) * f + 1.0f / 6) * f + 0.5f) * f + 1.0f) * f + 1.0f;
  int32_t bits = 0;
  std::memcpy(&bits, &p, sizeof p);
  bits += static_cast<int32_t>(r) * (1 << 23);
  std::memcpy(&p, &bits, sizeof p);
  return p;
}
// LayerNorm as one vectorised node where x is f32 frames and w and b f32 rows of its width,
// else core_layer_norm.
ggml_tensor* core_layer_norm_fused(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
// silu(y + b) as one node (b null: none); y [c, T].
ggml_tensor* core_bias_silu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b);
// x + s · (y + b) as one node (b null: none), x and y of one shape: a residual step.
ggml_tensor* core_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* b, float s);

// LayerNorm, up, SiLU, down. Norm and biases may be null.
struct core_conformer_ffn {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr;
  ggml_tensor *down_w = nullptr, *down_b = nullptr;
};
// down(silu(up(LN(x)))): the caller adds half of it to the residual.
ggml_tensor* core_conformer_ffn_build(ggml_context* ctx, ggml_tensor* x, const core_conformer_ffn& w, float eps);
// x + 0.5 · the feed-forward of x.
ggml_tensor* core_conformer_ffn_half(ggml_context* ctx, ggml_tensor* x, const core_conformer_ffn& w, float eps);

// Every member but the depthwise weight may be null (that step is then skipped). The
// pointwise weights may carry a kernel dimension of 1 ([1, in, out]). After
// core_batchnorm_fold, bn_w holds the scale and bn_b the shift; mean and var are unused.
struct core_conformer_conv {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr;
  ggml_tensor* dw_w = nullptr;  // [K, 1, channels]: one filter of K taps per channel
  ggml_tensor* dw_b = nullptr;  // added after the depthwise convolution when given
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  // A LayerNorm over the channels of each frame after the depthwise convolution, for
  // models trained with one in place of the batch norm; applied when dw_norm_w is given.
  ggml_tensor *dw_norm_w = nullptr, *dw_norm_b = nullptr;
  ggml_tensor *down_w = nullptr, *down_b = nullptr;
};
// Depthwise convolution along time of x ([channels, T]) with K taps, zero padding K/2 on
// both sides (T frames out), stride and dilation 1.
ggml_tensor* core_depthwise_conv_time(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w);
// The module's middle from the pointwise product h ([2c, T], up_b its bias or null) to the
// SiLU, as one node: GLU, the depthwise convolution of w.dw_w ([K, c] or [K, 1, c], zero
// padding K/2 before), w.dw_b and the scale and shift of w.bn_w / w.bn_b when given. Null
// where it does not apply (a LayerNorm after the convolution, tensors of other types or
// shapes): the caller then builds the steps one by one.
ggml_tensor* core_glu_dw_silu(ggml_context* ctx, ggml_tensor* h, const core_conformer_conv& w, ggml_tensor* up_b);
// The module's output (the caller adds it to the residual).
ggml_tensor* core_conformer_conv_build(ggml_context* ctx, ggml_tensor* x, const core_conformer_conv& w, float eps);
// x + the module's output, with the last product's bias and the sum as one node.
ggml_tensor* core_conformer_conv_add(ggml_context* ctx, ggml_tensor* x, const core_conformer_conv& w, float eps);

// Folds running statistics into the batch norm's weight and bias in place (f32 tensors of
// `channels` values each): weight = γ / √(σ² + eps), bias = β − μ · weight. False, with
// nothing changed, when a tensor is missing or not `channels` f32 values.
bool core_batchnorm_fold(const core_conformer_conv& w, int64_t channels, float eps);

// The values of an f32 or f16 tensor as floats; false (and `out` unspecified) for another type.
bool core_tensor_float_values(const ggml_tensor* t, std::vector<float>& out);

// Folds the batch norm into the depthwise convolution itself, in place: per channel c with
// s = γ / √(σ² + eps), every tap × s and bias = (bias − μ) · s + β, so the graph needs no
// normalisation step. The taps keep their type (f32 or f16); the bias must be f32. Statistics
// may be f32 or f16. False, with nothing changed, when a tensor is missing or misshapen.
bool core_batchnorm_fold_into_dw(const core_conformer_conv& w, int64_t channels, float eps);

// Sinusoids of relative positions for attention with u/v biases: 2T − 1 rows of d values,
// row r for position P = T − 1 − r; columns j, j + 1 (j even, j + 1 < d) hold sin and cos of
// P · exp(−j · ln 10000 / d). An odd d leaves its last column 0.
std::vector<float> core_rel_pos_sinusoids(int d, int T);

// Self-attention with relative positions and the two learned biases (Transformer-XL form):
// q, k, v are [d, T] after their projections, p the projected position table [d, 2T − 1]
// (rows as core_rel_pos_sinusoids orders them), bias_u and bias_v d values ([head_dim, H]).
// Scores of query i and key j: ((q_i + u)·k_j + (q_i + v)·p[T − 1 − (i − j)]) · scale,
// softmax over keys, no mask. Gives [d, T] with the heads merged. The queries go in blocks
// of kCoreScoreRows (about a dozen nodes each), so the scores alive follow T, not T².
inline constexpr int64_t kCoreScoreRows = 128;
ggml_tensor* core_rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* p,
                                    ggml_tensor* bias_u, ggml_tensor* bias_v, int n_heads, float scale);

// The table of core_rel_pos_sinusoids ([d, 2T − 1]) made ready, once a graph, for
// core_rel_pos_flash_attention: times the attention's scale (the position scores then need
// no scaling of their own) and padded with zero rows to a multiple of 16, the row counts the
// tiled f32 product shares out best between threads.
ggml_tensor* core_rel_pos_table(ggml_context* ctx, ggml_tensor* pos_enc, float scale);
// core_rel_pos_attention through flash attention, the position scores entering as its F16
// mask: p is the layer's projection of a core_rel_pos_table ([d, P], P >= 2T − 1), so those
// scores come scaled already. q, k, v are [d, T]; gives [d, T] with the heads merged. The
// queries go in blocks of block_rows (the last taking the rest), so the scores and masks
// alive follow T, not T²; a block of at least T rows is the whole run in one.
inline constexpr int64_t kCoreFlashRows = 256;
ggml_tensor* core_rel_pos_flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                          ggml_tensor* p, ggml_tensor* bias_u, ggml_tensor* bias_v, int n_heads,
                                          float scale,
                                          int64_t block_rows = kCoreFlashRows);

// The relative-position table of one layer: entry (i, j) of a block of C frames (query i,
// key j) is row clamp(i − j, −C, C) + max_pos of `weight` ([D, 2·max_pos + 1]), stored as
// D values at ((i·C) + j)·D. False for a weight of another shape or without a float
// conversion.
bool core_rel_pos_lookup(const ggml_tensor* weight, int C, int D, int max_pos, std::vector<float>& table);
// Whether `weight` can make that table: D values a row, 2·max_pos + 1 rows, max_pos >= C.
// The table's size is then bounded by the weight's, so a damaged block length cannot ask
// for more memory than the file holds.
bool core_rel_pos_fits(const ggml_tensor* weight, int C, int D, int max_pos);

// Block-local attention: q, k and v are [D, T, H] (contiguous); the frames are cut into
// blocks of C and each query attends to the keys of its block only, with the scores
// (q·k + q·rel(i, j)) · scale. `rel` is a [D, C, C] lookup table (entry (i, j) at column j,
// row i) or null for none. Gives [H·D, T].
ggml_tensor* core_block_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* rel,
                                  int C, float scale);
// The same without a relative term as one flash-attention call over a block-diagonal mask
// (an F16 [T, T] input made by core_block_mask).
ggml_tensor* core_block_attention_masked(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                         ggml_tensor* mask, float scale);
std::vector<ggml_fp16_t> core_block_mask(int T, int C);

// Host forms for step-by-step encoders: rows (blocks) in parallel on n_threads OpenMP
// workers, the team size ggml's CPU backend uses, so both share one pool of threads.
// Rows of `width` values: (x − mean) / √(var + eps) · w + b; w and b may be null.
void core_layer_norm_rows(float* out, const float* in, const float* w, const float* b, int width, int rows, float eps,
                          int n_threads);
// q, k, v: T rows of H·D values (head h in columns h·D ...); rel: a C × C × D table or null;
// out: T rows of H·D.
void core_block_attention_rows(float* out, const float* q, const float* k, const float* v, const float* rel, int T,
                               int H, int D, int C, float scale, int n_threads);

// Small graphs for the step path, each run on the runtime's scheduler: false after the
// runtime's line when it cannot be allocated or computed. x and out are T rows.
bool core_linear_step(core_runtime& rt, float* out, const float* x, int in_width, int T, ggml_tensor* w,
                      ggml_tensor* b);
bool core_conformer_ffn_step(core_runtime& rt, float* out, const float* x, int d, int T, const core_conformer_ffn& w,
                             float eps);
bool core_conformer_conv_step(core_runtime& rt, float* out, const float* x, int d, int T, const core_conformer_conv& w,
                              float eps);
// One LayerNorm (norm_w/norm_b, may be null) then two products of its output.
bool core_norm_linear_pair_step(core_runtime& rt, float* out_a, float* out_b, const float* x, int d, int T,
                                ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* wa, ggml_tensor* wb, float eps);
