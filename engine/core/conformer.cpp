#include "engine/core/conformer.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/core/workers.h"

namespace {

// Pointwise convolutions are stored as [1, in, out]; products want [in, out].
ggml_tensor* as_matrix(ggml_context* ctx, ggml_tensor* w) {
  if (w->ne[0] == 1 && ggml_n_dims(w) == 3) return ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]);
  return w;
}

ggml_tensor* named_input(ggml_context* ctx, const char* name, int64_t width, int64_t rows) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

void name_output(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}

size_t floats(int64_t a, int64_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b) * sizeof(float); }

// Runs a one-input graph and copies `count` floats of each named output.
bool run_step(core_runtime& rt, ggml_cgraph* gf, const char* in_name, const float* x, size_t in_bytes,
              std::initializer_list<std::pair<const char*, float*>> outputs, size_t count, const char* what) {
  if (!core_runtime_compute(rt, gf, {{in_name, x, in_bytes}}, what)) return false;
  for (const auto& [name, out] : outputs) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, name);
    if (t == nullptr || static_cast<size_t>(ggml_nelements(t)) != count) return false;
    ggml_backend_tensor_get(t, out, 0, count * sizeof(float));
  }
  return true;
}

// What the convolution module's middle step is given beside its input, in this order.
enum : uintptr_t { kUpBias = 1, kDwBias = 2, kBatchNorm = 4 };

float sigmoid(float v) { return 1.0f / (1.0f + core_vexp(-v)); }

// The loops over frames below in AVX2 and FMA where the CPU has them, chosen when the program
// loads (this file is built without trapping maths, so their selects vectorise). Not under
// the thread sanitizer: the choice runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORE_FRAME_LOOPS __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define CORE_FRAME_LOOPS
#endif

// Relative attention's position scores as flash attention's F16 mask: src 0 holds every
// query's scores against every table row, [P, T, H]; query i reads row T − 1 − i + j for key
// j, so row i of head h of the mask is a run of T scores from there. (A cast of the shifted
// view would do the same, but the scheduler gives a cast's new tensor a backend of its own:
// two more graph splits a layer.)
void shifted_scores(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* bd = dst->src[0];
  // a block of m queries holds the table rows its queries read, from the one the last reads
  // for key 0: local query i then starts m − 1 − i rows on (the whole run is the block m = T)
  const int64_t T = dst->ne[0], m = dst->ne[1], P = bd->ne[0], rows = dst->ne[1] * dst->ne[2];
  const int64_t per = (rows + nth - 1) / nth, r0 = std::min(rows, ith * per), r1 = std::min(rows, r0 + per);
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t i = r % m;
    ggml_cpu_fp32_to_fp16(static_cast<const float*>(bd->data) + r * P + (m - 1 - i),
                          static_cast<ggml_fp16_t*>(dst->data) + r * T, T);
  }
}

bool is_f32_vector(const ggml_tensor* t, int64_t n) {
  return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

bool is_f32_rows(const ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_n_dims(t) <= 2;
}

// Frame ranges of [c, T] f32 tensors by thread: rows [r0, r1) of `t`.
std::pair<int64_t, int64_t> rows_of(const ggml_tensor* t, int ith, int nth) {
  const int64_t n = t->ne[1], per = (n + nth - 1) / nth, r0 = std::min(n, ith * per);
  return {r0, std::min(n, r0 + per)};
}

// LayerNorm of each frame times w plus b: src 0 is x [c, T], src 1 w, src 2 b (c values each).
// Eight running sums a pass, so the loops vectorise.
CORE_FRAME_LOOPS void layer_norm(ggml_tensor* dst, int ith, int nth, void* userdata) {
  float eps = 0;
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&eps, &bits, sizeof eps);
  const auto* w = static_cast<const float*>(dst->src[1]->data);
  const auto* b = static_cast<const float*>(dst->src[2]->data);
  const int64_t c = dst->ne[0], whole = c / 8 * 8;
  const auto [r0, r1] = rows_of(dst, ith, nth);
  auto sum = [&](auto&& term) {
    float lanes[8] = {};
    for (int64_t i = 0; i < whole; i += 8)
      for (int k = 0; k < 8; ++k) lanes[k] += term(i + k);
    double s = 0;
    for (float l : lanes) s += l;
    for (int64_t i = whole; i < c; ++i) s += term(i);
    return s;
  };
  for (int64_t r = r0; r < r1; ++r) {
    const float* x = static_cast<const float*>(dst->src[0]->data) + r * c;
    float* out = static_cast<float*>(dst->data) + r * c;
    const auto mean = static_cast<float>(sum([&](int64_t i) { return x[i]; }) / static_cast<double>(c));
    const double var = sum([&](int64_t i) { return (x[i] - mean) * (x[i] - mean); }) / static_cast<double>(c);
    const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    for (int64_t i = 0; i < c; ++i) out[i] = (x[i] - mean) * inv * w[i] + b[i];
  }
}

// silu(y + b): src 0 is y [c, T], src 1 the bias (c values) when userdata is not null.
CORE_FRAME_LOOPS void bias_silu(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* y = dst->src[0];
  const float* b = userdata ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t c = dst->ne[0];
  const auto [r0, r1] = rows_of(dst, ith, nth);
  for (int64_t r = r0; r < r1; ++r) {
    const float* in = static_cast<const float*>(y->data) + r * c;
    float* out = static_cast<float*>(dst->data) + r * c;
    if (b) {
      for (int64_t i = 0; i < c; ++i) out[i] = in[i] + b[i];
      in = out;
    }
    for (int64_t i = 0; i < c; ++i) out[i] = in[i] * sigmoid(in[i]);
  }
}

// x + s · (y + b): src 0 is x, src 1 y, src 2 the bias when given; s comes in userdata's bits.
CORE_FRAME_LOOPS void residual(ggml_tensor* dst, int ith, int nth, void* userdata) {
  float s = 0;
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata) >> 1);
  std::memcpy(&s, &bits, sizeof s);
  const bool has_b = (reinterpret_cast<uintptr_t>(userdata) & 1) != 0;
  const float* b = has_b ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t c = dst->ne[0];
  const auto [r0, r1] = rows_of(dst, ith, nth);
  for (int64_t r = r0; r < r1; ++r) {
    const float* x = static_cast<const float*>(dst->src[0]->data) + r * c;
    const float* y = static_cast<const float*>(dst->src[1]->data) + r * c;
    float* out = static_cast<float*>(dst->data) + r * c;
    if (b) {
      for (int64_t i = 0; i < c; ++i) out[i] = x[i] + s * (y[i] + b[i]);
    } else {
      for (int64_t i = 0; i < c; ++i) out[i] = x[i] + s * y[i];
    }
  }
}

// GLU, depthwise convolution over time, its bias, the batch norm's scale and shift and SiLU
// in one pass over frames: src 0 is the pointwise product [2c, T], src 1 the taps [K, c],
// then the biases and scale that `bits` names. Each thread takes a range of frames and
// makes the GLU of the frames its taps reach into its own scratch.
CORE_FRAME_LOOPS void glu_dw_silu(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto bits = reinterpret_cast<uintptr_t>(userdata);
  const ggml_tensor* h = dst->src[0];
  const ggml_tensor* taps = dst->src[1];
  int next = 2;
  auto floats_of = [&](uintptr_t bit) {
    return (bits & bit) ? static_cast<const float*>(dst->src[next++]->data) : nullptr;
  };
  const float* up_b = floats_of(kUpBias);
  const float* dw_b = floats_of(kDwBias);
  const float* bn_w = floats_of(kBatchNorm);
  const float* bn_b = bn_w ? static_cast<const float*>(dst->src[next++]->data) : nullptr;
  const int64_t c = dst->ne[0], T = dst->ne[1], K = taps->ne[0], left = K / 2;
  const int64_t per = (T + nth - 1) / nth, t0 = std::min(T, ith * per), t1 = std::min(T, t0 + per);
  if (t0 >= t1) return;
  const int64_t rows = t1 - t0 + K - 1;
  thread_local std::vector<float> scratch;
  scratch.resize(static_cast<size_t>((rows + K) * c));
  float* glu = scratch.data();
  float* w = glu + rows * c;  // the taps tap-major, so the loops below run along channels
  const auto* tw = static_cast<const float*>(taps->data);
  for (int64_t ch = 0; ch < c; ++ch)
    for (int64_t k = 0; k < K; ++k) w[k * c + ch] = tw[ch * K + k];
  for (int64_t r = 0; r < rows; ++r) {
    float* g = glu + r * c;
    const int64_t t = t0 - left + r;
    if (t < 0 || t >= T) {
      std::fill(g, g + c, 0.0f);
      continue;
    }
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(h->data) + t * h->nb[1]);
    if (up_b) {
      for (int64_t ch = 0; ch < c; ++ch) g[ch] = (in[ch] + up_b[ch]) * sigmoid(in[c + ch] + up_b[c + ch]);
    } else {
      for (int64_t ch = 0; ch < c; ++ch) g[ch] = in[ch] * sigmoid(in[c + ch]);
    }
  }
  for (int64_t t = t0; t < t1; ++t) {
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
    const float* g = glu + (t - t0) * c;
    if (dw_b) {
      std::copy(dw_b, dw_b + c, out);
    } else {
      std::fill(out, out + c, 0.0f);
    }
    for (int64_t k = 0; k < K; ++k) {
      const float* wk = w + k * c;
      const float* gk = g + k * c;
      for (int64_t ch = 0; ch < c; ++ch) out[ch] += wk[ch] * gk[ch];
    }
    if (bn_w)
      for (int64_t ch = 0; ch < c; ++ch) out[ch] = out[ch] * bn_w[ch] + bn_b[ch];
    for (int64_t ch = 0; ch < c; ++ch) out[ch] *= sigmoid(out[ch]);
  }
}

}  // namespace

ggml_tensor* core_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  x = ggml_norm(ctx, x, eps);
  if (w) x = ggml_mul(ctx, x, w);
  if (b) x = ggml_add(ctx, x, b);
  return x;
}

ggml_tensor* core_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* core_glu(ggml_context* ctx, ggml_tensor* x) {
  const int64_t c = x->ne[0] / 2;
  ggml_tensor* a = ggml_view_2d(ctx, x, c, x->ne[1], x->nb[1], 0);
  ggml_tensor* g = ggml_view_2d(ctx, x, c, x->ne[1], x->nb[1], static_cast<size_t>(c) * x->nb[0]);
  return ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
}

ggml_tensor* core_layer_norm_fused(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  if (!is_f32_rows(x) || !is_f32_vector(w, x->ne[0]) || !is_f32_vector(b, x->ne[0]))
    return core_layer_norm(ctx, x, w, b, eps);
  uint32_t bits = 0;
  std::memcpy(&bits, &eps, sizeof eps);
  ggml_tensor* args[3] = {x, w, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 3, layer_norm, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(uintptr_t{bits}));
}

ggml_tensor* core_bias_silu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
  if (!is_f32_rows(y) || (b && !is_f32_vector(b, y->ne[0]))) return ggml_silu(ctx, b ? ggml_add(ctx, y, b) : y);
  ggml_tensor* args[2] = {y, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], 1, 1, args, b ? 2 : 1, bias_silu, GGML_N_TASKS_MAX,
                        b ? args : nullptr);
}

ggml_tensor* core_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* b, float s) {
  if (!is_f32_rows(x) || !is_f32_rows(y) || !ggml_are_same_shape(x, y) || (b && !is_f32_vector(b, y->ne[0]))) {
    if (b) y = ggml_add(ctx, y, b);
    return ggml_add(ctx, x, s == 1.0f ? y : ggml_scale(ctx, y, s));
  }
  uint32_t bits = 0;
  std::memcpy(&bits, &s, sizeof s);
  ggml_tensor* args[3] = {x, y, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, b ? 3 : 2, residual, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>((uintptr_t{bits} << 1) | (b ? 1 : 0)));
}

namespace {

// The feed-forward up to its last product: silu(up · norm(x) + up_b).
ggml_tensor* ffn_hidden(ggml_context* ctx, ggml_tensor* x, const core_conformer_ffn& w, float eps) {
  ggml_tensor* h = core_layer_norm_fused(ctx, x, w.norm_w, w.norm_b, eps);
  return core_bias_silu(ctx, ggml_mul_mat(ctx, w.up_w, h), w.up_b);
}

}  // namespace

ggml_tensor* core_conformer_ffn_build(ggml_context* ctx, ggml_tensor* x, const core_conformer_ffn& w, float eps) {
  return core_linear(ctx, ffn_hidden(ctx, x, w, eps), w.down_w, w.down_b);
}

ggml_tensor* core_conformer_ffn_half(ggml_context* ctx, ggml_tensor* x, const core_conformer_ffn& w, float eps) {
  return core_residual(ctx, x, ggml_mul_mat(ctx, w.down_w, ffn_hidden(ctx, x, w, eps)), w.down_b, 0.5f);
}

ggml_tensor* core_depthwise_conv_time(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  const int64_t c = x->ne[0], T = x->ne[1], K = w->ne[0];
  ggml_tensor* img = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), T, 1, c, 1);
  ggml_tensor* kernel = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
  kernel = ggml_reshape_4d(ctx, kernel, K, 1, 1, c);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kernel, img, 1, 1, static_cast<int>(K / 2), 0, 1, 1);
  // an even kernel gives one frame more than it was given
  y = ggml_view_2d(ctx, y, T, c, y->nb[2], 0);
  return ggml_cont(ctx, ggml_transpose(ctx, y));
}

ggml_tensor* core_glu_dw_silu(ggml_context* ctx, ggml_tensor* h, const core_conformer_conv& w, ggml_tensor* up_b) {
  const int64_t c = h->ne[0] / 2;
  const bool bn = w.bn_w && w.bn_b;
  if (h->type != GGML_TYPE_F32 || h->ne[0] != 2 * c || ggml_n_dims(h) > 2 || h->nb[0] != sizeof(float) ||
      w.dw_w == nullptr || ggml_nelements(w.dw_w) % c != 0 || (up_b && !is_f32_vector(up_b, 2 * c)) ||
      (w.dw_b && !is_f32_vector(w.dw_b, c)) || (bn && (!is_f32_vector(w.bn_w, c) || !is_f32_vector(w.bn_b, c))) ||
      w.dw_norm_w)
    return nullptr;
  ggml_tensor* taps = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
  ggml_tensor* args[6] = {
      h, ggml_reshape_2d(ctx, ggml_is_contiguous(taps) ? taps : ggml_cont(ctx, taps), ggml_nelements(w.dw_w) / c, c)};
  int n = 2;
  uintptr_t bits = 0;
  for (auto [t, bit] :
       {std::pair{up_b, kUpBias}, std::pair{w.dw_b, kDwBias}, std::pair{bn ? w.bn_w : nullptr, kBatchNorm}})
    if (t) {
      args[n++] = t;
      bits |= bit;
    }
  if (bn) args[n++] = w.bn_b;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, c, h->ne[1], 1, 1, args, n, glu_dw_silu, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(bits));
}

// The module up to its last product, which the caller adds: null when the fused middle does
// not apply.
ggml_tensor* conv_fused(ggml_context* ctx, ggml_tensor* x, const core_conformer_conv& w, float eps) {
  ggml_tensor* h = core_layer_norm_fused(ctx, x, w.norm_w, w.norm_b, eps);
  if (w.up_w) h = ggml_mul_mat(ctx, as_matrix(ctx, w.up_w), h);
  return core_glu_dw_silu(ctx, h, w, w.up_w ? w.up_b : nullptr);
}

ggml_tensor* core_conformer_conv_add(ggml_context* ctx, ggml_tensor* x, const core_conformer_conv& w, float eps) {
  ggml_tensor* y = w.down_w ? conv_fused(ctx, x, w, eps) : nullptr;
  if (y == nullptr) return ggml_add(ctx, x, core_conformer_conv_build(ctx, x, w, eps));
  return core_residual(ctx, x, ggml_mul_mat(ctx, as_matrix(ctx, w.down_w), y), w.down_b, 1.0f);
}

ggml_tensor* core_conformer_conv_build(ggml_context* ctx, ggml_tensor* x, const core_conformer_conv& w, float eps) {
  if (ggml_tensor* y = conv_fused(ctx, x, w, eps))
    return w.down_w ? core_linear(ctx, y, as_matrix(ctx, w.down_w), w.down_b) : y;
  ggml_tensor* h = core_layer_norm(ctx, x, w.norm_w, w.norm_b, eps);
  if (w.up_w) h = ggml_mul_mat(ctx, as_matrix(ctx, w.up_w), h);
  if (w.up_w && w.up_b) h = ggml_add(ctx, h, w.up_b);
  h = core_glu(ctx, h);
  if (w.dw_w) h = core_depthwise_conv_time(ctx, h, w.dw_w);
  if (w.dw_b) h = ggml_add(ctx, h, w.dw_b);
  if (w.bn_w && w.bn_b) h = ggml_add(ctx, ggml_mul(ctx, h, w.bn_w), w.bn_b);
  if (w.dw_norm_w) h = core_layer_norm(ctx, h, w.dw_norm_w, w.dw_norm_b, eps);
  h = ggml_silu(ctx, h);
  if (w.down_w) h = core_linear(ctx, h, as_matrix(ctx, w.down_w), w.down_b);
  return h;
}

bool core_batchnorm_fold(const core_conformer_conv& w, int64_t channels, float eps) {
  ggml_tensor* parts[4] = {w.bn_w, w.bn_b, w.bn_mean, w.bn_var};
  for (const ggml_tensor* t : parts)
    if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != channels) return false;
  const auto n = static_cast<size_t>(channels);
  std::vector<float> gamma(n), beta(n), mean(n), var(n);
  ggml_backend_tensor_get(w.bn_w, gamma.data(), 0, n * sizeof(float));
  ggml_backend_tensor_get(w.bn_b, beta.data(), 0, n * sizeof(float));
  ggml_backend_tensor_get(w.bn_mean, mean.data(), 0, n * sizeof(float));
  ggml_backend_tensor_get(w.bn_var, var.data(), 0, n * sizeof(float));
  for (size_t c = 0; c < n; ++c) {
    gamma[c] = gamma[c] / std::sqrt(var[c] + eps);
    beta[c] = beta[c] - mean[c] * gamma[c];
  }
  ggml_backend_tensor_set(w.bn_w, gamma.data(), 0, n * sizeof(float));
  ggml_backend_tensor_set(w.bn_b, beta.data(), 0, n * sizeof(float));
  return true;
}

bool core_tensor_float_values(const ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
  }
  if (t->type != GGML_TYPE_F16) return false;
  std::vector<ggml_fp16_t> half(out.size());
  ggml_backend_tensor_get(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<int64_t>(out.size()));
  return true;
}

bool core_batchnorm_fold_into_dw(const core_conformer_conv& w, int64_t channels, float eps) {
  if (w.dw_w == nullptr || w.dw_b == nullptr || channels < 1 || w.dw_b->type != GGML_TYPE_F32 ||
      ggml_nelements(w.dw_b) != channels || ggml_nelements(w.dw_w) % channels != 0 ||
      (w.dw_w->type != GGML_TYPE_F32 && w.dw_w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w.dw_w))
    return false;
  std::vector<float> gamma, beta, mean, var, bias, taps;
  const ggml_tensor* stats[4] = {w.bn_w, w.bn_b, w.bn_mean, w.bn_var};
  std::vector<float>* into[4] = {&gamma, &beta, &mean, &var};
  for (int i = 0; i < 4; ++i)
    if (stats[i] == nullptr || ggml_nelements(stats[i]) != channels || !core_tensor_float_values(stats[i], *into[i])) return false;
  if (!core_tensor_float_values(w.dw_b, bias) || !core_tensor_float_values(w.dw_w, taps)) return false;
  const auto n = static_cast<size_t>(channels), K = taps.size() / n;
  for (size_t c = 0; c < n; ++c) {
    const float s = gamma[c] / std::sqrt(var[c] + eps);
    for (size_t k = 0; k < K; ++k) taps[c * K + k] *= s;
    bias[c] = (bias[c] - mean[c]) * s + beta[c];
  }
  if (w.dw_w->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(w.dw_w, taps.data(), 0, taps.size() * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> half(taps.size());
    ggml_fp32_to_fp16_row(taps.data(), half.data(), static_cast<int64_t>(taps.size()));
    ggml_backend_tensor_set(w.dw_w, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  }
  ggml_backend_tensor_set(w.dw_b, bias.data(), 0, n * sizeof(float));
  return true;
}

std::vector<float> core_rel_pos_sinusoids(int d, int T) {
  if (d < 1 || T < 1) return {};
  const auto width = static_cast<size_t>(d);
  std::vector<float> table((2 * static_cast<size_t>(T) - 1) * width, 0.0f);
  const float step = -std::log(10000.0f) / static_cast<float>(d);
  for (int r = 0; r < 2 * T - 1; ++r) {
    const auto P = static_cast<float>(T - 1 - r);
    float* row = &table[static_cast<size_t>(r) * width];
    for (int j = 0; j + 1 < d; j += 2) {
      const float angle = P * std::exp(static_cast<float>(j) * step);
      row[j] = std::sin(angle);
      row[j + 1] = std::cos(angle);
    }
  }
  return table;
}

ggml_tensor* core_rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* p,
                                    ggml_tensor* bias_u, ggml_tensor* bias_v, int n_heads, float scale) {
  const int64_t d = q->ne[0], T = q->ne[1], H = n_heads, D = d / H, P = p->ne[1];
  auto heads = [&](ggml_tensor* x, int64_t rows) {  // [d, rows] -> [D, rows, H]
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, D, H, rows), 0, 2, 1, 3);
  };
  ggml_tensor* qu = heads(ggml_add(ctx, q, ggml_reshape_1d(ctx, bias_u, d)), T);
  ggml_tensor* qv = heads(ggml_add(ctx, q, ggml_reshape_1d(ctx, bias_v, d)), T);
  ggml_tensor* kc = ggml_cont(ctx, heads(k, T));
  ggml_tensor* pc = ggml_cont(ctx, heads(p, P));
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, D, H, T), 1, 2, 0, 3));  // [T, D, H]
  auto rows = [&](ggml_tensor* x, int64_t from, int64_t n) {  // rows from … from + n − 1 of [D, rows, H]
    return ggml_view_3d(ctx, x, D, n, H, x->nb[1], x->nb[2], static_cast<size_t>(from) * x->nb[1]);
  };
  // A fixed block of queries at a time: the scores of the whole sequence would grow with the
  // square of the input. Each block's products have the shape its rows give, never the threads.
  ggml_tensor* o = nullptr;  // [D, T, H]
  for (int64_t i0 = 0; i0 < T; i0 += kCoreScoreRows) {
    const int64_t m = std::min<int64_t>(kCoreScoreRows, T - i0);
    ggml_tensor* ac = ggml_mul_mat(ctx, kc, rows(qu, i0, m));  // [T keys, m queries, H]
    // Query i reads table row (T − 1) + j − i for key j: the block's queries need the T + m − 1
    // rows from T − m − i0, and local query r row m − 1 + j − r of those, a view whose rows
    // step one column back.
    ggml_tensor* bd = ggml_mul_mat(ctx, rows(pc, T - m - i0, T + m - 1), rows(qv, i0, m));
    bd = ggml_view_3d(ctx, bd, T, m, H, bd->nb[1] - bd->nb[0], bd->nb[2], static_cast<size_t>(m - 1) * bd->nb[0]);
    // The sum reads the shifted view as it is and lands in ac's place: no third score matrix.
    ggml_tensor* w = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), nullptr, scale, 0.0f);
    ggml_tensor* part = ggml_mul_mat(ctx, vt, w);  // [D, m, H]
    o = o ? ggml_concat(ctx, o, part, 1) : part;
  }
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [D, H, T]
  return ggml_reshape_2d(ctx, o, d, T);
}

ggml_tensor* core_rel_pos_table(ggml_context* ctx, ggml_tensor* pos_enc, float scale) {
  const int64_t pad = (16 - pos_enc->ne[1] % 16) % 16;
  ggml_tensor* t = ggml_scale(ctx, pos_enc, scale);
  return pad ? ggml_pad(ctx, t, 0, static_cast<int>(pad), 0, 0) : t;
}

ggml_tensor* core_rel_pos_flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                          ggml_tensor* p, ggml_tensor* bias_u, ggml_tensor* bias_v, int n_heads,
                                          float scale, int64_t block_rows) {
  const int64_t d = q->ne[0], T = q->ne[1], H = n_heads, D = d / H;
  auto heads = [&](ggml_tensor* x) {  // [d, rows] -> [D, rows, H], a view
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, D, H, x->ne[1]), 0, 2, 1, 3);
  };
  // the biases added to the head view give contiguous heads: the product below reads columns
  // 4 KiB apart otherwise, which the caches serve badly
  ggml_tensor* qu = ggml_add(ctx, heads(q), ggml_reshape_3d(ctx, bias_u, D, 1, H));
  ggml_tensor* qv = ggml_add(ctx, heads(q), ggml_reshape_3d(ctx, bias_v, D, 1, H));
  ggml_tensor* pc = ggml_cont(ctx, heads(p));  // [D, P, H]
  auto rows = [&](ggml_tensor* x, int64_t from, int64_t n) {  // rows from … from + n − 1 of [D, rows, H]
    return ggml_view_3d(ctx, x, D, n, H, x->nb[1], x->nb[2], static_cast<size_t>(from) * x->nb[1]);
  };
  // A block of queries at a time: the position scores and the mask of every query against
  // every key would grow with the square of the input. The last block takes the rest, so no
  // block is shorter than the attention's query tile and every row is taken as in one block.
  const int64_t R = std::max<int64_t>(1, block_rows), blocks = std::max<int64_t>(1, T / R);
  ggml_tensor* o = nullptr;  // [D, H, T]
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t i0 = b * R, m = b + 1 < blocks ? R : T - i0;
    // position scores of the block's queries against the table rows they read: T + m − 1
    // rows from T − m − i0, or the whole table for a block of all the queries
    ggml_tensor* table = m == T ? pc : rows(pc, T - m - i0, T + m - 1);
    ggml_tensor* bd = ggml_mul_mat(ctx, table, m == T ? qv : rows(qv, i0, m));  // [rows, m, H]
    ggml_tensor* mask =
        ggml_custom_4d(ctx, GGML_TYPE_F16, T, m, H, 1, &bd, 1, shifted_scores, GGML_N_TASKS_MAX, nullptr);
    // flash attention reads keys and values through their strides: the head views need no copies
    ggml_tensor* part = ggml_flash_attn_ext(ctx, m == T ? qu : rows(qu, i0, m), heads(k), heads(v), mask, scale, 0.0f,
                                            0.0f);  // [D, H, m]
    o = o ? ggml_concat(ctx, o, part, 2) : part;
  }
  return ggml_reshape_2d(ctx, o, d, T);  // [D, H, T] -> [d, T]
}

bool core_rel_pos_fits(const ggml_tensor* weight, int C, int D, int max_pos) {
  return weight != nullptr && C >= 1 && D >= 1 && max_pos >= C && weight->ne[0] == D &&
         weight->ne[1] == 2 * int64_t{max_pos} + 1 && ggml_nelements(weight) == weight->ne[0] * weight->ne[1];
}

bool core_rel_pos_lookup(const ggml_tensor* weight, int C, int D, int max_pos, std::vector<float>& table) {
  table.clear();
  if (!core_rel_pos_fits(weight, C, D, max_pos)) return false;
  const auto rows = static_cast<size_t>(weight->ne[1]);
  std::vector<float> w(rows * static_cast<size_t>(D));
  if (weight->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(weight, w.data(), 0, w.size() * sizeof(float));
  } else {
    const ggml_type_traits* traits = ggml_get_type_traits(weight->type);
    if (traits == nullptr || traits->to_float == nullptr) return false;
    std::vector<uint8_t> raw(ggml_nbytes(weight));
    ggml_backend_tensor_get(weight, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), w.data(), static_cast<int64_t>(w.size()));
  }
  const auto c = static_cast<size_t>(C), d = static_cast<size_t>(D);
  table.resize(c * c * d);
  for (int i = 0; i < C; ++i)
    for (int j = 0; j < C; ++j) {
      const int row = std::clamp(i - j, -C, C) + max_pos;
      std::memcpy(&table[(static_cast<size_t>(i) * c + static_cast<size_t>(j)) * d], &w[static_cast<size_t>(row) * d],
                  d * sizeof(float));
    }
  return true;
}

ggml_tensor* core_block_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* rel,
                                  int C, float scale) {
  const int64_t D = q->ne[0], T = q->ne[1], H = q->ne[2];
  // values with time first, so each block's weighted sum is one product
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
  ggml_tensor* out = nullptr;
  for (int64_t s = 0; s < T; s += C) {
    const int64_t m = std::min<int64_t>(C, T - s);
    ggml_tensor* qb = ggml_view_3d(ctx, q, D, m, H, q->nb[1], q->nb[2], static_cast<size_t>(s) * q->nb[1]);
    ggml_tensor* kb = ggml_view_3d(ctx, k, D, m, H, k->nb[1], k->nb[2], static_cast<size_t>(s) * k->nb[1]);
    ggml_tensor* scores = ggml_mul_mat(ctx, kb, qb);  // [keys, queries, H]
    if (rel) {
      // query i against the table's row i: [D, keys, queries] times [D, 1, queries, H]
      ggml_tensor* corner = ggml_view_3d(ctx, rel, D, m, m, rel->nb[1], rel->nb[2], 0);
      ggml_tensor* q4 = ggml_view_4d(ctx, q, D, 1, m, H, q->nb[1], q->nb[1], q->nb[2], static_cast<size_t>(s) * q->nb[1]);
      scores = ggml_add(ctx, scores, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, corner, q4), m, m, H));
    }
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vb = ggml_view_3d(ctx, vt, m, D, H, vt->nb[1], vt->nb[2], static_cast<size_t>(s) * vt->nb[0]);
    ggml_tensor* ob = ggml_mul_mat(ctx, vb, p);  // [D, queries, H]
    out = out ? ggml_concat(ctx, out, ob, 1) : ob;
  }
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [D, H, T]
  return ggml_reshape_2d(ctx, out, D * H, T);
}

ggml_tensor* core_block_attention_masked(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                         ggml_tensor* mask, float scale) {
  ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [D, H, T]
  return ggml_reshape_2d(ctx, o, q->ne[0] * q->ne[2], q->ne[1]);
}

std::vector<ggml_fp16_t> core_block_mask(int T, int C) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const auto t = static_cast<size_t>(T);
  std::vector<ggml_fp16_t> mask(t * t, closed);
  for (int i = 0; i < T; ++i)
    for (int j = (i / C) * C; j < std::min(T, (i / C + 1) * C); ++j) mask[static_cast<size_t>(i) * t + static_cast<size_t>(j)] = open;
  return mask;
}

void core_layer_norm_rows(float* out, const float* in, const float* w, const float* b, int width, int rows,
                          float eps, int n_threads) {
#pragma omp parallel for schedule(static) num_threads(n_threads)
  for (int r = 0; r < rows; ++r) {
    const float* x = in + static_cast<size_t>(r) * static_cast<size_t>(width);
    float* y = out + static_cast<size_t>(r) * static_cast<size_t>(width);
    double mean = 0, var = 0;
    for (int i = 0; i < width; ++i) mean += x[i];
    mean /= width;
    for (int i = 0; i < width; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= width;
    const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    for (int i = 0; i < width; ++i) {
      const float v = (x[i] - static_cast<float>(mean)) * inv;
      y[i] = v * (w ? w[i] : 1.0f) + (b ? b[i] : 0.0f);
    }
  }
}

void core_block_attention_rows(float* out, const float* q, const float* k, const float* v, const float* rel, int T,
                               int H, int D, int C, float scale, int n_threads) {
  const int blocks = (T + C - 1) / C;
  const auto W = static_cast<size_t>(H) * static_cast<size_t>(D);
  sonus::first_failure failure;  // an exception may not leave the region
#pragma omp parallel for schedule(static) num_threads(n_threads)
  for (int blk = 0; blk < blocks; ++blk) failure.run([&] {
    const int s = blk * C, m = std::min(C, T - s);
    std::vector<float> p(static_cast<size_t>(m));
    for (int h = 0; h < H; ++h) {
      const size_t col = static_cast<size_t>(h) * static_cast<size_t>(D);
      for (int i = 0; i < m; ++i) {
        const float* qi = q + static_cast<size_t>(s + i) * W + col;
        float top = -1e30f;
        for (int j = 0; j < m; ++j) {
          const float* kj = k + static_cast<size_t>(s + j) * W + col;
          float dot = 0;
          for (int e = 0; e < D; ++e) dot += qi[e] * kj[e];
          if (rel) {
            const float* r = rel + (static_cast<size_t>(i) * static_cast<size_t>(C) + static_cast<size_t>(j)) * static_cast<size_t>(D);
            for (int e = 0; e < D; ++e) dot += qi[e] * r[e];
          }
          p[static_cast<size_t>(j)] = dot * scale;
          top = std::max(top, p[static_cast<size_t>(j)]);
        }
        float sum = 0;
        for (float& x : p) sum += (x = std::exp(x - top));
        const float inv = 1.0f / (sum + 1e-10f);
        float* o = out + static_cast<size_t>(s + i) * W + col;
        std::fill(o, o + D, 0.0f);
        for (int j = 0; j < m; ++j) {
          const float* vj = v + static_cast<size_t>(s + j) * W + col;
          const float pj = p[static_cast<size_t>(j)] * inv;
          for (int e = 0; e < D; ++e) o[e] += pj * vj[e];
        }
      }
    }
  });
  failure.rethrow();
}

bool core_linear_step(core_runtime& rt, float* out, const float* x, int in_width, int T, ggml_tensor* w,
                      ggml_tensor* b) {
  core_graph g(rt, 64);
  ggml_tensor* y = core_linear(g.ctx, named_input(g.ctx, "mm_in", in_width, T), as_matrix(g.ctx, w), b);
  name_output(g.gf, y, "mm_out");
  return run_step(rt, g.gf, "mm_in", x, floats(in_width, T), {{"mm_out", out}},
                  static_cast<size_t>(y->ne[0]) * static_cast<size_t>(T), "matmul");
}

bool core_conformer_ffn_step(core_runtime& rt, float* out, const float* x, int d, int T, const core_conformer_ffn& w,
                             float eps) {
  core_graph g(rt, 64);
  ggml_tensor* y = core_conformer_ffn_build(g.ctx, named_input(g.ctx, "ffn_in", d, T), w, eps);
  name_output(g.gf, y, "ffn_out");
  return run_step(rt, g.gf, "ffn_in", x, floats(d, T), {{"ffn_out", out}}, floats(d, T) / sizeof(float), "ffn");
}

bool core_conformer_conv_step(core_runtime& rt, float* out, const float* x, int d, int T, const core_conformer_conv& w,
                              float eps) {
  core_graph g(rt, 256);
  ggml_tensor* y = core_conformer_conv_build(g.ctx, named_input(g.ctx, "conv_in", d, T), w, eps);
  name_output(g.gf, y, "conv_out");
  if (y->ne[0] != d) return false;  // a module that does not map back to the residual width
  return run_step(rt, g.gf, "conv_in", x, floats(d, T), {{"conv_out", out}}, floats(d, T) / sizeof(float), "conv");
}

bool core_norm_linear_pair_step(core_runtime& rt, float* out_a, float* out_b, const float* x, int d, int T,
                                ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* wa, ggml_tensor* wb, float eps) {
  core_graph g(rt, 64);
  ggml_tensor* h = core_layer_norm(g.ctx, named_input(g.ctx, "nmm_pair_in", d, T), norm_w, norm_b, eps);
  ggml_tensor* a = ggml_mul_mat(g.ctx, wa, h);
  ggml_tensor* b = ggml_mul_mat(g.ctx, wb, h);
  name_output(g.gf, a, "nmm_pair_out_a");
  name_output(g.gf, b, "nmm_pair_out_b");
  if (!core_runtime_compute(rt, g.gf, {{"nmm_pair_in", x, floats(d, T)}}, "norm pair")) return false;
  ggml_backend_tensor_get(a, out_a, 0, ggml_nbytes(a));
  ggml_backend_tensor_get(b, out_b, 0, ggml_nbytes(b));
  return true;
}
