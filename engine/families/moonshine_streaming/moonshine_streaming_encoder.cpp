// The moonshine-streaming front end on host arrays (per-frame normalisation with the learned
// gain, asinh, the SiLU frame projection, two causal stride-2 convolutions) and the windowed
// encoder as one ggml graph: pre-norm layers whose attention is masked to each layer's
// window, exact-GELU feed-forward, a final norm. No positional encoding: the masks carry
// position.

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "engine/core/sonus_log.h"
#include "engine/families/moonshine_streaming/moonshine_streaming_impl.h"

namespace {

constexpr const char* kTag = "moonshine_streaming";
// The width of both convolutions. causal_conv takes its reach of four rows back from it, and also
// the spacing of the values in its flattened columns.
constexpr int kKernel = 5;

// A compiler vector type: arithmetic works on four floats at once, and single lanes are read with
// an index.
typedef float v4 __attribute__((vector_size(16)));

// Copies instead of casting the pointer, because a row may start at an address that is not a
// multiple of 16, which a direct v4 load would require.
v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Y[t][o] = bias[o] + W[o] · X[t] for `frames` rows X of n values and `rows` rows W. Frames
// go in tiles so a row of W is read from memory once per tile, four frames per pass.
void products(const float* W, const float* bias, int rows, int n, const float* X, int frames, float* Y, int threads) {
  constexpr int kTile = 32;
  const int tiles = (frames + kTile - 1) / kTile;
  const int n8 = n - n % 8;
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (int tile = 0; tile < tiles; ++tile) {
    // A tile owns its frames and with them its own rows of Y, so the threads write without locks.
    // With 50 frames the tiles are 0 to 31 and 32 to 49.
    const int t0 = tile * kTile, t1 = std::min(frames, t0 + kTile);
    for (int o = 0; o < rows; ++o) {
      const float* w = W + static_cast<size_t>(o) * n;
      const float b = bias ? bias[o] : 0.0f;
      for (int t = t0; t < t1; t += 4) {
        const int m = std::min(4, t1 - t);
        const float* x[4];
        // A short last pass repeats its final frame to fill the four pointers, so the vector loop
        // stays inside X. For t = 48 and t1 = 50, m is 2 and the pointers are frames 48, 49, 49,
        // 49; the repeats are summed but not stored.
        for (int i = 0; i < 4; ++i) x[i] = X + static_cast<size_t>(t + std::min(i, m - 1)) * n;
        v4 lo[4] = {}, hi[4] = {};
        // Two running sums per frame take eight values a step. The n % 8 values left over are
        // added one at a time below: for n = 20, n8 is 16 and the scalar loop covers 16 to 19.
        for (int j = 0; j < n8; j += 8) {
          const v4 wl = load4(w + j), wh = load4(w + j + 4);
          for (int i = 0; i < 4; ++i) {
            lo[i] += wl * load4(x[i] + j);
            hi[i] += wh * load4(x[i] + j + 4);
          }
        }
        for (int i = 0; i < m; ++i) {
          const v4 a = lo[i] + hi[i];
          float s = (a[0] + a[1]) + (a[2] + a[3]);
          for (int j = n8; j < n; ++j) s += w[j] * x[i][j];
          Y[static_cast<size_t>(t + i) * rows + o] = b + s;
        }
      }
    }
  }
}

// For very negative s the exponential overflows to infinity and the quotient becomes −0, not NaN.
float silu(float s) { return s / (1.0f + std::exp(-s)); }

// Causal kernel-5 stride-2 convolution over `frames` rows of cin values: output t sees input
// rows 2t − 4 … 2t (zeros before the first). Weights [cout][cin][5]. Gives rows of cout.
std::vector<float> causal_conv(const std::vector<float>& in, int frames, int cin, const std::vector<float>& w,
                               const std::vector<float>& b, int cout, int threads, int* out_frames) {
  // Half the rows, rounded up: 50 give 25 and 25 give 13. `frames` must be at least 1; for 0 this
  // would still give one row.
  const int M = (frames - 1) / 2 + 1;
  const size_t width = static_cast<size_t>(cin) * kKernel;
  std::vector<float> cols(static_cast<size_t>(M) * width, 0.0f);
  for (int t = 0; t < M; ++t)
    for (int k = 0; k < kKernel; ++k) {
      // Output 0 wants rows −4 to 0 and finds only row 0; the skipped places keep the zeros of
      // `cols` and act as the left padding. The highest row asked for is 2(M − 1), which is at
      // most frames − 1, so no upper check is needed.
      const int src = 2 * t + k - (kKernel - 1);
      if (src < 0) continue;
      const float* row = in.data() + static_cast<size_t>(src) * cin;
      // A column is laid out as [cin][5], like the weights of one output channel, which turns the
      // convolution into the plain dot products that products() computes.
      float* col = cols.data() + static_cast<size_t>(t) * width + k;
      for (int c = 0; c < cin; ++c) col[static_cast<size_t>(c) * kKernel] = row[c];
    }
  std::vector<float> out(static_cast<size_t>(M) * cout);
  products(w.data(), b.data(), cout, static_cast<int>(width), cols.data(), M, out.data(), threads);
  *out_frames = M;
  return out;
}

// Releases the graph's tensor descriptions on every return path. The computed data lies in the
// buffer of enc_alloc, which outlives the call.
struct ctx_free {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

bool debug(const moonshine_streaming_context* c) {
  // The variable counts as set whatever its value, and it is looked up at each call, so it can be
  // switched while a context is loaded.
  return c->verbosity >= 2 || std::getenv("MOONSHINE_STREAMING_BENCH") != nullptr;
}

// Shows four values of the first layer's query matrix, which must exist. A matrix not stored as
// f32 prints as zeros. Different output before and after allocation would mean the weights were
// overwritten.
void print_q(const moonshine_streaming_context* c, const char* when) {
  float q[4] = {0, 0, 0, 0};
  const ggml_tensor* t = c->enc[0].q;
  if (t->type == GGML_TYPE_F32) ggml_backend_tensor_get(t, q, 0, sizeof q);
  sonus_log(GGML_LOG_LEVEL_INFO, "  %s: enc.0.attn.q[0..3] = [%.6f,%.6f,%.6f,%.6f]\n", when, q[0], q[1], q[2], q[3]);
}

}  // namespace

int moonshine_streaming_frames(const moonshine_streaming_context* c, int n_samples) {
  // The same arithmetic as the front end, which must stay in step with it: 16000 samples at 80 a
  // frame give 200, then 100, then 50. Samples after the last whole frame are dropped.
  const int N = n_samples / c->hp.frame_len;
  if (N < 1) return 0;
  const int M = (N - 1) / 2 + 1;
  return (M - 1) / 2 + 1;
}

std::vector<float> moonshine_streaming_frontend(const moonshine_streaming_context* c, const float* pcm, int n_samples,
                                                int* frames) {
  *frames = 0;
  const int L = c->hp.frame_len, G = static_cast<int>(c->hp.enc_width);
  const int N = n_samples / L;
  if (N < 1) return {};
  std::vector<float> y(static_cast<size_t>(N) * L);
  for (int t = 0; t < N; ++t) {
    const float* x = pcm + static_cast<size_t>(t) * L;
    float* out = y.data() + static_cast<size_t>(t) * L;
    float mean = 0.0f, var = 0.0f;
    for (int j = 0; j < L; ++j) mean += x[j];
    mean /= static_cast<float>(L);
    for (int j = 0; j < L; ++j) var += (x[j] - mean) * (x[j] - mean);
    var /= static_cast<float>(L);
    // The small term keeps a frame of equal samples finite: the variance is 0, the factor 10000,
    // and the differences it multiplies are zero.
    const float inv = 1.0f / std::sqrt(var + 1e-8f);
    for (int j = 0; j < L; ++j) {
      const float m = c->gain * (x[j] - mean) * inv;
      // not ln(m + √(m² + 1)): for large negative m that cancels to ln(0)
      out[j] = std::asinh(m);
    }
  }
  std::vector<float> a(static_cast<size_t>(N) * G);
  products(c->linear.data(), nullptr, G, L, y.data(), N, a.data(), c->n_threads);
  for (float& v : a) v = silu(v);
  int M = 0, T = 0;
  // The first convolution doubles the channels and the second brings them back to G, each halving
  // the frames. No SiLU follows the second.
  std::vector<float> b = causal_conv(a, N, G, c->conv1, c->conv1_b, 2 * G, c->n_threads, &M);
  for (float& v : b) v = silu(v);
  std::vector<float> out = causal_conv(b, M, 2 * G, c->conv2, c->conv2_b, G, c->n_threads, &T);
  *frames = T;
  return out;
}

std::vector<ggml_fp16_t> moonshine_streaming_mask(moonshine_streaming_window w, int T) {
  // An empty mask makes the encoder pass none at all. Both sides must reach T; with T = 10, 16/4
  // still needs a mask and 16/10 does not.
  if (w.left >= static_cast<uint32_t>(T) && w.right >= static_cast<uint32_t>(T)) return {};
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T), closed);
  for (int64_t t = 0; t < T; ++t) {
    // The 64-bit t keeps t − left signed, so it can go below 0 and be clamped. With T = 10 and
    // window 2/1, query 5 opens keys 3 to 6 and query 0 opens 0 and 1.
    const int64_t from = std::max<int64_t>(0, t - w.left), to = std::min<int64_t>(T - 1, t + w.right);
    for (int64_t j = from; j <= to; ++j) mask[static_cast<size_t>(t * T + j)] = open;
  }
  return mask;
}

int moonshine_streaming_encode(moonshine_streaming_context* c, const float* frames, int T, std::vector<float>& out) {
  const moonshine_streaming_hparams& h = c->hp;
  const int G = static_cast<int>(h.enc_width), Dh = static_cast<int>(h.enc_head_dim),
            He = static_cast<int>(h.enc_heads), Hkv = static_cast<int>(h.enc_kv_heads);
  const size_t nodes = std::max<size_t>(16384, c->enc.size() * 40 + 64);
  // Room for descriptions only, as tensor data is allocated later. A layer makes at most 23
  // operation tensors and one mask, within the 30 counted here; a longer layer needs these budgets
  // raised.
  ggml_init_params ip{ggml_tensor_overhead() * (30 * c->enc.size() + 50) + ggml_graph_overhead_custom(nodes, false),
                      nullptr, true};
  std::unique_ptr<ggml_context, ctx_free> ctx(ggml_init(ip));
  if (!ctx) return -1;
  ggml_context* g = ctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, nodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, G, T);
  ggml_set_name(in, "enc_input");
  ggml_set_input(in);
  // one mask per distinct window narrower than the input
  std::map<std::pair<uint32_t, uint32_t>, std::pair<ggml_tensor*, std::vector<ggml_fp16_t>>> masks;
  std::vector<ggml_tensor*> layer_mask(c->enc.size(), nullptr);
  for (size_t i = 0; i < c->enc.size(); ++i) {
    const moonshine_streaming_window w = c->windows[i];
    // A new entry starts with a null tensor and an empty vector. Layers with equal windows find
    // the existing entry and share its tensor, and a null one means attention without a mask.
    auto [it, fresh] = masks.try_emplace({w.left, w.right});
    if (fresh) {
      it->second.second = moonshine_streaming_mask(w, T);
      if (!it->second.second.empty()) {
        it->second.first = ggml_new_tensor_2d(g, GGML_TYPE_F16, T, T);
        ggml_format_name(it->second.first, "mask_%zu", i);
        ggml_set_input(it->second.first);
      }
    }
    layer_mask[i] = it->second.first;
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  auto norm = [&](ggml_tensor* x, ggml_tensor* w) { return ggml_mul(g, ggml_norm(g, x, 1e-5f), w); };
  auto linear = [&](ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    x = ggml_mul_mat(g, w, x);
    return b ? ggml_add(g, x, b) : x;
  };
  // flash attention reads the heads in place through strided views: no copies per layer
  auto heads = [&](ggml_tensor* t, int n) {
    // Splits [Dh·n, T] into [Dh, n, T] and swaps the last two axes. With fewer key/value heads
    // than query heads, ggml shares each among neighbouring query heads, so Hkv must divide He.
    return ggml_permute(g, ggml_reshape_3d(g, t, Dh, n, T), 0, 2, 1, 3);  // [Dh, T, heads]
  };
  ggml_tensor* x = in;
  for (size_t i = 0; i < c->enc.size(); ++i) {
    const moonshine_streaming_encoder_layer& E = c->enc[i];
    ggml_tensor* hn = norm(x, E.attn_norm);
    ggml_tensor* q = heads(ggml_mul_mat(g, E.q, hn), He);
    ggml_tensor* k = heads(ggml_mul_mat(g, E.k, hn), Hkv);
    ggml_tensor* v = heads(ggml_mul_mat(g, E.v, hn), Hkv);
    ggml_tensor* a = ggml_flash_attn_ext(g, q, k, v, layer_mask[i], scale, 0.0f, 0.0f);  // [Dh, He, T]
    x = ggml_add(g, x, ggml_mul_mat(g, E.o, ggml_reshape_2d(g, a, Dh * He, T)));
    hn = ggml_gelu_erf(g, linear(E.fc1, E.fc1_b, norm(x, E.ffn_norm)));
    x = ggml_add(g, x, linear(E.fc2, E.fc2_b, hn));
  }
  x = norm(x, c->enc_norm);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);

  const bool dbg = debug(c);
  if (dbg) print_q(c, "pre-gallocr");
  // Made at the first call and kept in the context. Calls on one context share this buffer and
  // must not overlap.
  if (c->enc_alloc == nullptr) c->enc_alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  if (c->enc_alloc == nullptr || !ggml_gallocr_alloc_graph(c->enc_alloc, gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: encoder alloc failed\n", kTag);
    return -1;
  }
  if (dbg) print_q(c, "post-gallocr");
  // Inputs can be written only now, since the tensors had no memory before the allocation. The
  // mask vectors had to stay alive in the map until this copy.
  ggml_backend_tensor_set(in, frames, 0, static_cast<size_t>(T) * G * sizeof(float));
  for (const auto& [window, m] : masks)
    if (m.first) ggml_backend_tensor_set(m.first, m.second.data(), 0, m.second.size() * sizeof(ggml_fp16_t));
  if (ggml_backend_graph_compute(c->backend, gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: encoder compute failed\n", kTag);
    return -1;
  }
  // Copied out because the next call reuses the buffer that holds x.
  out.resize(static_cast<size_t>(T) * G);
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  if (dbg) {
    float e[8] = {};
    std::copy_n(out.begin(), std::min<size_t>(8, out.size()), e);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: encoder %u layers done\n", kTag, h.enc_layers);
    sonus_log(GGML_LOG_LEVEL_INFO, "  enc_out[0,:8] = [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", e[0], e[1], e[2],
              e[3], e[4], e[5], e[6], e[7]);
  }
  return 0;
}
