/*
 * Builds 1-d convolutions as plain matrix products and runs the elementwise work between them in
 * one threaded pass. At load, the weights are repacked into tensors that the pack owns, and the
 * caller's pointers are switched to them. The product builder relies on that repacked layout, so
 * packing comes before any graph, and the pack must outlive the graphs that use it. The pass
 * between products is a custom node: its builder encodes flags and padding in a pointer-sized
 * word, which the callback decodes on each thread.
 */
#include "engine/core/conv1d.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

bool core_conv_pack_weights(core_conv_pack& pack, ggml_backend_buffer_type_t buft,
                            const std::vector<ggml_tensor**>& weights) {
  // Every weight is checked before the old pack is freed, so a refusal here changes nothing.
  // Contiguity matters because the values are read below as one plain run.
  for (ggml_tensor** w : weights)
    if (w == nullptr || *w == nullptr || ((*w)->type != GGML_TYPE_F32 && (*w)->type != GGML_TYPE_F16) ||
        (*w)->ne[3] != 1 || !ggml_is_contiguous(*w))
      return false;
  core_conv_pack_free(pack);
  // The context holds tensor headers only (no_alloc is true); the data goes into the buffer taken
  // from buft.
  pack.ctx = ggml_init({weights.size() * ggml_tensor_overhead() + 256, nullptr, true});
  if (pack.ctx == nullptr) return false;
  std::vector<ggml_tensor*> packed;
  for (ggml_tensor** w : weights)
    packed.push_back(ggml_new_tensor_3d(pack.ctx, GGML_TYPE_F32, (*w)->ne[1], (*w)->ne[0], (*w)->ne[2]));
  pack.buffer = ggml_backend_alloc_ctx_tensors_from_buft(pack.ctx, buft);
  if (pack.buffer == nullptr) {
    core_conv_pack_free(pack);
    return false;
  }
  std::vector<float> from, to;
  std::vector<ggml_fp16_t> half;
  for (size_t i = 0; i < weights.size(); ++i) {
    const ggml_tensor* w = *weights[i];
    const int64_t K = w->ne[0], ci = w->ne[1], co = w->ne[2];
    const auto n = static_cast<size_t>(ggml_nelements(w));
    from.resize(n);
    if (w->type == GGML_TYPE_F32) {
      ggml_backend_tensor_get(w, from.data(), 0, n * sizeof(float));
    } else {
      half.resize(n);
      ggml_backend_tensor_get(w, half.data(), 0, n * sizeof(ggml_fp16_t));
      ggml_fp16_to_fp32_row(half.data(), from.data(), static_cast<int64_t>(n));
    }
    to.resize(n);
    // With K = 3 and ci = 2, tap 2 of channel 0 in filter 0 moves from index 2 to index (0·3 +
    // 2)·2 + 0 = 4.
    for (int64_t o = 0; o < co; ++o)
      for (int64_t c = 0; c < ci; ++c)
        for (int64_t k = 0; k < K; ++k)
          to[static_cast<size_t>((o * K + k) * ci + c)] = from[static_cast<size_t>((o * ci + c) * K + k)];
    ggml_backend_tensor_set(packed[i], to.data(), 0, n * sizeof(float));
  }
  // The pointers change only once every copy is filled, so the failures above leave the caller
  // with its own tensors.
  for (size_t i = 0; i < weights.size(); ++i) *weights[i] = packed[i];
  return true;
}

void core_conv_pack_free(core_conv_pack& pack) {
  if (pack.buffer) ggml_backend_buffer_free(pack.buffer);
  if (pack.ctx) ggml_free(pack.ctx);
  // The reset to null makes a second call do nothing.
  pack = {};
}

ggml_tensor* core_conv1d_cols(ggml_context* c, ggml_tensor* w, ggml_tensor* x, int stride) {
  const int64_t ci = w->ne[0], K = w->ne[1], T = x->ne[1];
  // Frames that do not fill a window are dropped: T = 11, K = 4, stride 2 gives 7 / 2 + 1 = 4
  // windows, and frame 10 is not read.
  const int64_t out = (T - K) / stride + 1;
  // A filter becomes one row with channels fastest, then taps, the same order in which K
  // neighbouring frames lie in memory.
  ggml_tensor* w2 = ggml_reshape_2d(c, w, ci * K, w->ne[2]);
  if (K == 1 && stride == 1) return ggml_mul_mat(c, w2, x);
  // window j: the K frames from frame j·stride on, one run of K·C_in values
  ggml_tensor* windows = ggml_view_2d(c, x, ci * K, out, static_cast<size_t>(stride) * x->nb[1], 0);
  return ggml_mul_mat(c, w2, windows);
}

namespace {

typedef float f8 __attribute__((vector_size(32)));
typedef int32_t i8 __attribute__((vector_size(32)));

// ELU over n values in place, eight at a time: x above 0 stays, else expm1(x) as
// 2^k·p(r) + (2^k − 1) with x = k·ln 2 + r, |r| ≤ ln 2 / 2 and p the series of expm1 to r⁷
// (relative error below 1e-7; at k = 0 the result is p(r) itself, so small x keep their
// digits). The libm call per value was a quarter of the codec's time.
__attribute__((always_inline)) inline void elu_in_place(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    f8 v;
    std::memcpy(&v, x + i, sizeof v);
    // The clamp also keeps k at −126 or above, so the exponent field k + 127 built below stays at
    // least 1.
    const f8 c = v < -87.0f ? f8{} - 87.0f : v;                        // e^-87 is already below float's step at 1
    // The conversion truncates towards zero, so subtracting a half first rounds to nearest: x = −1
    // gives −1.94, hence k = −1 and r = −0.307.
    const i8 k = __builtin_convertvector(c * 1.44269504f - 0.5f, i8);  // round, c ≤ 0
    const f8 kf = __builtin_convertvector(k, f8);
    // ln 2 is split in two so that k times the short high part is exact and r keeps its low
    // digits.
    const f8 r = (c - kf * 0.693145752f) - kf * 1.42860677e-6f;
    f8 p = r * (1.0f / 5040) + (1.0f / 720);
    p = p * r + (1.0f / 120);
    p = p * r + (1.0f / 24);
    p = p * r + (1.0f / 6);
    p = p * r + 0.5f;
    p = p * r * r + r;
    f8 scale;
    const i8 bits = (k + 127) << 23;
    std::memcpy(&scale, &bits, sizeof scale);
    // For x = −1, scale is 0.5 and p is −0.264, which gives −0.132 − 0.5 = −0.632.
    const f8 e = scale * p + (scale - 1.0f);
    // Lanes above 0 went through the arithmetic too; their results are discarded here.
    const f8 y = v > 0.0f ? v : e;
    std::memcpy(x + i, &y, sizeof y);
  }
  for (; i < n; ++i)
    if (x[i] <= 0.0f) x[i] = std::expm1(x[i]);
}

void elu_plain(float* x, int64_t n) { elu_in_place(x, n); }
#if defined(__x86_64__)
// The shared body is always inlined, so here it is compiled for AVX2 while the rest of the file
// keeps the baseline target.
__attribute__((target("avx2"))) void elu_avx2(float* x, int64_t n) { elu_in_place(x, n); }
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

void elu(float* x, int64_t n) {
#if defined(__x86_64__)
  if (kHaveAvx2) return elu_avx2(x, n);
#endif
  elu_plain(x, n);
}

// Flags take the low four bits and the front padding starts at bit 8: front = 3 with ELU and r is
// 3·256 + 1 + 4 = 773.
enum : uintptr_t { kElu = 1, kABias = 2, kR = 4, kRBias = 8, kFrontShift = 8 };

void sum_elu_pad(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto bits = reinterpret_cast<uintptr_t>(userdata);
  const auto front = static_cast<int64_t>(bits >> kFrontShift);
  // Optional sources are numbered without gaps, so they must be taken in the order the builder
  // appended them.
  int next = 0;
  const ggml_tensor* a = dst->src[next++];
  const float* ab = (bits & kABias) ? static_cast<const float*>(dst->src[next++]->data) : nullptr;
  const ggml_tensor* r = (bits & kR) ? dst->src[next++] : nullptr;
  const float* rb = (bits & kRBias) ? static_cast<const float*>(dst->src[next++]->data) : nullptr;
  const bool elu_on = (bits & kElu) != 0;
  const int64_t C = dst->ne[0], T = a->ne[1], frames = dst->ne[1];
  // Ten frames on four threads split 3, 3, 3, 1; the min leaves surplus threads an empty range.
  const int64_t per = (frames + nth - 1) / nth, j0 = std::min(frames, ith * per), j1 = std::min(frames, j0 + per);
  for (int64_t j = j0; j < j1; ++j) {
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + j * dst->nb[1]);
    const int64_t t = j - front;
    // Padding frames must be written, since the node's memory holds whatever was there before.
    if (t < 0 || t >= T) {
      std::memset(out, 0, static_cast<size_t>(C) * sizeof(float));
      continue;
    }
    const auto* av = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + t * a->nb[1]);
    const float* rv = r ? reinterpret_cast<const float*>(static_cast<const char*>(r->data) + t * r->nb[1]) : nullptr;
    if (ab) {
      for (int64_t i = 0; i < C; ++i) out[i] = av[i] + ab[i];
    } else {
      std::memcpy(out, av, static_cast<size_t>(C) * sizeof(float));
    }
    if (rv && rb) {
      for (int64_t i = 0; i < C; ++i) out[i] += rv[i] + rb[i];
    } else if (rv) {
      for (int64_t i = 0; i < C; ++i) out[i] += rv[i];
    }
    if (elu_on) elu(out, C);
  }
}

}  // namespace

ggml_tensor* core_frames_sum_elu_pad(ggml_context* c, ggml_tensor* a, ggml_tensor* a_bias, ggml_tensor* r,
                                     ggml_tensor* r_bias, bool elu, int front, int back) {
  // The callback walks a bias through its bare data pointer, with no stride, so a non-contiguous
  // view is copied first.
  auto cont = [&](ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(c, t); };
  ggml_tensor* args[4];
  int n = 0;
  uintptr_t bits = (elu ? uintptr_t{kElu} : uintptr_t{0}) | (static_cast<uintptr_t>(front) << kFrontShift);
  args[n++] = cont(a);
  if (a_bias) {
    args[n++] = cont(a_bias);
    bits |= kABias;
  }
  // r_bias counts only together with r.
  if (r) {
    args[n++] = cont(r);
    bits |= kR;
    if (r_bias) {
      args[n++] = cont(r_bias);
      bits |= kRBias;
    }
  }
  return ggml_custom_4d(c, GGML_TYPE_F32, a->ne[0], front + a->ne[1] + back, 1, 1, args, n, sum_elu_pad,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(bits));
}
