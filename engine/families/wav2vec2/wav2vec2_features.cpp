// The first half of the wav2vec2 pass: waveform normalisation, the convolutional feature
// encoder, the feature projection and the positional convolution. Each convolution runs
// as a ggml graph and falls back to a host loop when the graph cannot run.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/debug_dump.h"
#include "engine/core/sonus_log.h"
#include "engine/families/wav2vec2/wav2vec2_impl.h"

namespace {

// A variable that is set but empty counts as off. Any other text turns the switch on, so "0" does
// too.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

double ms_since(int64_t t0) { return static_cast<double>(ggml_time_us() - t0) / 1000.0; }

// One feature-encoder layer as a graph: [T_in, C_in] channel-major in, [T_out, C_out] out.
bool conv_layer_graph(wav2vec2_context* ctx, int i, const std::vector<float>& in, int c_in, int t_in, int t_out,
                      std::vector<float>& out) {
  // Input and output are channel-major: the value of channel ch at frame t sits at ch * T + t.
  // conv_layer_host keeps the same layout, so the caller can swap one form for the other at any
  // layer.
  const wav2vec2_conv_layer& L = ctx->conv[i];
  const int c_out = static_cast<int>(ctx->hp.conv_dim[i]);
  const float eps = ctx->hp.layer_norm_eps;
  core_graph g(ctx->rt, 64);
  ggml_context* c = g.ctx;
  ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, t_in, c_in);
  ggml_set_name(x, "cnn_in");
  ggml_set_input(x);
  // The result has channels as its first dimension. That lets the bias of C_out values broadcast
  // in the addition below, and it makes ggml_norm, which works along the first dimension,
  // normalise each frame over its channels in layer mode.
  ggml_tensor* y = core_conv1d_frames(c, L.conv_w, x, static_cast<int>(ctx->hp.conv_stride[i]), 0);  // [C_out, T_out]
  if (L.conv_b) y = ggml_add(c, y, L.conv_b);
  const bool layer_mode = ctx->hp.feat_extract_norm_type == 1;
  if (L.has_norm && layer_mode) {
    y = ggml_add(c, ggml_mul(c, ggml_norm(c, y, eps), L.norm_w), L.norm_b);
  }
  // ggml_transpose only changes the view, so ggml_cont is needed to lay the values out packed as
  // [T_out, C_out]. From here ggml_norm runs over time, which is why the per-channel mode has to
  // come after this step and the layer mode before it.
  y = ggml_cont(c, ggml_transpose(c, y));  // channel-major
  if (L.has_norm && !layer_mode) {
    y = ggml_norm(c, y, eps);
    // The weights hold one value per channel, but channels are now the second dimension. Reshaping
    // to [1, C_out] makes each value broadcast over all frames of its channel.
    y = ggml_add(c, ggml_mul(c, y, ggml_reshape_2d(c, L.norm_w, 1, c_out)), ggml_reshape_2d(c, L.norm_b, 1, c_out));
  }
  y = core_gelu_tanh(c, y);
  ggml_set_name(y, "cnn_out");
  ggml_set_output(y);
  ggml_build_forward_expand(g.gf, y);
  // A false return leaves `out` untouched and sends the caller to conv_layer_host with the same
  // input.
  if (!wav2vec2_compute(ctx, g.gf, {{"cnn_in", in.data(), in.size() * sizeof(float)}}, "feature encoder")) return false;
  out.resize(static_cast<size_t>(c_out) * static_cast<size_t>(t_out));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return true;
}

// Runs the same three steps as the graph form in the same order: convolution, optional norm, GELU.
// The caller's t_out has to equal the length that wav2vec2_conv1d_host derives from t_in, since
// the buffer is sized by the one and filled by the other.
void conv_layer_host(wav2vec2_context* ctx, int i, const std::vector<float>& in, int c_in, int t_in, int t_out,
                     std::vector<float>& out) {
  const wav2vec2_conv_layer& L = ctx->conv[i];
  const wav2vec2_hparams& hp = ctx->hp;
  const int c_out = static_cast<int>(hp.conv_dim[i]);
  out.assign(static_cast<size_t>(c_out) * static_cast<size_t>(t_out), 0.0f);
  wav2vec2_conv1d_host(in.data(), wav2vec2_host_weights(ctx, L.conv_w), wav2vec2_host_weights(ctx, L.conv_b),
                       out.data(), c_in, c_out, static_cast<int>(hp.conv_kernel[i]),
                       static_cast<int>(hp.conv_stride[i]), t_in);
  if (L.has_norm) {
    const float* w = wav2vec2_host_weights(ctx, L.norm_w);
    const float* b = wav2vec2_host_weights(ctx, L.norm_b);
    // Type 1 normalises each frame across channels, any other type each channel across time. The
    // graph form makes the same choice by placing its norm before or after the transpose.
    if (hp.feat_extract_norm_type == 1) {
      wav2vec2_norm_over_channels(out.data(), c_out, t_out, w, b, hp.layer_norm_eps);
    } else {
      wav2vec2_norm_per_channel(out.data(), c_out, t_out, w, b, hp.layer_norm_eps);
    }
  }
  for (float& v : out) v = wav2vec2_gelu_host(v);
}

// One positional convolution as G grouped products on the backend; channel-major in and out.
bool pos_conv_graph(wav2vec2_context* ctx, const ggml_tensor* W, const float* in, float* out, int C, int K, int G,
                    int T) {
  // With K = 128 this gives pl = 63, p0 = 64 and off = 1: padding 64 on both sides yields T + 1
  // outputs, and dropping the first leaves T. With an odd K such as 19 both pads are 9 and nothing
  // is dropped.
  const int cg = C / G, pl = (K - 1) / 2, p0 = K - 1 - pl, off = p0 - pl;
  // The room grows with G because every group adds its own nodes to the graph.
  core_graph g(ctx->rt, 8 * G + 16);
  ggml_context* c = g.ctx;
  ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, T, C);
  ggml_set_name(x, "gc_in");
  ggml_set_input(x);
  // symmetric padding of p0 and dropping the first `off` outputs pads (K-1)/2 before, the rest after
  const std::vector<ggml_tensor*> outs = core_grouped_conv_frames(c, x, const_cast<ggml_tensor*>(W), G, p0, off);
  // Each group is an output of its own, so each is expanded into the graph separately and read
  // back by itself below.
  for (int gi = 0; gi < G; ++gi) {
    ggml_tensor* y = outs[static_cast<size_t>(gi)];
    ggml_set_name(y, ("gc_" + std::to_string(gi)).c_str());
    ggml_set_output(y);
    ggml_build_forward_expand(g.gf, y);
  }
  if (!wav2vec2_compute(ctx, g.gf, {{"gc_in", in, sizeof(float) * static_cast<size_t>(C) * T}},
                        "positional convolution"))
    return false;
  std::vector<float> part(static_cast<size_t>(cg) * T);
  // A group's result comes back frame by frame with cg values each, and is transposed here into
  // the group's channels, gi * cg onwards. No bias is added, so the caller has to do that after a
  // successful run.
  for (int gi = 0; gi < G; ++gi) {
    ggml_backend_tensor_get(outs[static_cast<size_t>(gi)], part.data(), 0, part.size() * sizeof(float));
    for (int i = 0; i < cg; ++i)
      for (int t = 0; t < T; ++t) out[static_cast<size_t>(gi * cg + i) * T + t] = part[static_cast<size_t>(t) * cg + i];
  }
  return true;
}

}  // namespace

// The convolutions and the linear product all pass through here, so the one flag fails every graph
// of this stage. The convolutions then continue on the host, while wav2vec2_linear reports failure
// to its caller.
bool wav2vec2_compute(wav2vec2_context* ctx, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                      const char* what) {
  if (ctx->force_host & kWav2vec2FailGraphs) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "wav2vec2: %s graph compute failed\n", what);
    return false;
  }
  return core_runtime_compute(ctx->rt, gf, inputs, what);
}

// The values are matched to the fields by position, so their order must follow the declaration:
// verbose, then bench.
wav2vec2_switches wav2vec2_switches::read() { return {env_on("WAV2VEC2_VERBOSE"), env_on("WAV2VEC2_BENCH")}; }

// The long constant is sqrt(2/pi). For x = 1 the tanh argument is about 0.834, its tanh about
// 0.682, and the result about 0.841.
float wav2vec2_gelu_host(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x))); }

const float* wav2vec2_host_weights(wav2vec2_context* ctx, const ggml_tensor* t) {
  if (t == nullptr) return nullptr;
  // This path returns the tensor's own memory, so the result is valid only as long as the tensor
  // is and must not be written to.
  if (t->type == GGML_TYPE_F32 && t->buffer && ggml_backend_buffer_is_host(t->buffer))
    return static_cast<const float*>(t->data);
  // Copies are keyed by the tensor's address, so reading back and widening happens once per
  // tensor. The returned pointer belongs to the context's cache.
  auto it = ctx->host_copies.find(t);
  if (it != ctx->host_copies.end()) return it->second.data();
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  // F32 data reaches this point when it is not in host memory. It needs no widening, only a byte
  // copy, and the byte count then equals that of `values`.
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(values.data(), raw.data(), raw.size());
  } else {
    ggml_get_type_traits(t->type)->to_float(raw.data(), values.data(), ggml_nelements(t));
  }
  return ctx->host_copies.emplace(t, std::move(values)).first->second.data();
}

namespace {

// One normalisation of n values at stride `step`.
void norm_one(float* x, int n, size_t step, float w, float b, const float* wv, const float* bv, float eps) {
  // The variance is the mean of squares minus the square of the mean, a difference of two possibly
  // close numbers, so the sums are kept in double to limit cancellation.
  double sum = 0.0, sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = x[static_cast<size_t>(i) * step];
    sum += v;
    sq += v * v;
  }
  // For the values 1 and 3, sum is 4 and sq is 10, so the mean is 2 and the variance 5 - 4 = 1.
  // The values become about -1 and 1 before gain and offset.
  const double mean = sum / n, var = sq / n - mean * mean;
  const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  for (int i = 0; i < n; ++i) {
    float& v = x[static_cast<size_t>(i) * step];
    // The arrays wv and bv give a gain and an offset per element. Where one is null, the scalar w
    // or b applies to the whole vector.
    v = (v - static_cast<float>(mean)) * inv * (wv ? wv[i] : w) + (bv ? bv[i] : b);
  }
}

}  // namespace

void wav2vec2_norm_rows(float* x, int rows, int n, const float* w, const float* b, float eps) {
  for (int r = 0; r < rows; ++r) norm_one(x + static_cast<size_t>(r) * n, n, 1, 1.0f, 0.0f, w, b, eps);
}

// Frame t begins at x + t and its next channel lies T values further on, hence the stride of T.
void wav2vec2_norm_over_channels(float* x, int C, int T, const float* w, const float* b, float eps) {
  for (int t = 0; t < T; ++t) norm_one(x + t, C, static_cast<size_t>(T), 1.0f, 0.0f, w, b, eps);
}

// Here a gain belongs to a whole channel rather than to a position within the vector, so it goes
// in as the scalar and the per-element arrays stay null.
void wav2vec2_norm_per_channel(float* x, int C, int T, const float* w, const float* b, float eps) {
  for (int ch = 0; ch < C; ++ch)
    norm_one(x + static_cast<size_t>(ch) * T, T, 1, w ? w[ch] : 1.0f, b ? b[ch] : 0.0f, nullptr, nullptr, eps);
}

void wav2vec2_conv1d_host(const float* in, const float* w, const float* b, float* out, int c_in, int c_out, int k,
                          int stride, int t_in) {
  // There is no padding. With t_in = 10, k = 3 and stride 2 there are 7 / 2 + 1 = 4 frames,
  // starting at 0, 2, 4 and 6. t_in must be at least k: integer division truncates towards zero,
  // so a shorter input could still yield a frame. wav2vec2_features checks this first through
  // wav2vec2_frames.
  const int t_out = (t_in - k) / stride + 1;
  for (int o = 0; o < c_out; ++o) {
    float* row = out + static_cast<size_t>(o) * t_out;
    for (int t = 0; t < t_out; ++t) {
      float s = b ? b[o] : 0.0f;
      for (int ch = 0; ch < c_in; ++ch) {
        // Weights are laid out as [c_out][c_in][k] with the kernel position running fastest, so
        // both inner pointers walk contiguous memory.
        const float* wr = w + (static_cast<size_t>(o) * c_in + ch) * k;
        const float* xr = in + static_cast<size_t>(ch) * t_in + static_cast<size_t>(t) * stride;
        for (int j = 0; j < k; ++j) s += wr[j] * xr[j];
      }
      row[t] = s;
    }
  }
}

void wav2vec2_pos_conv_host(const float* in, float* out, int C, int K, int G, int T, const float* w, const float* b) {
  // A row of T + K - 1 values gives exactly T outputs. The copy below starts at pl, which leaves
  // pl zeros in front and K - 1 - pl behind; for K = 4 that is 1 and 2, the same alignment as the
  // graph form.
  const int cg = C / G, pl = (K - 1) / 2, tp = T + K - 1;
  std::vector<float> padded(static_cast<size_t>(C) * tp, 0.0f);
  for (int ch = 0; ch < C; ++ch)
    std::memcpy(&padded[static_cast<size_t>(ch) * tp + pl], in + static_cast<size_t>(ch) * T, sizeof(float) * T);
  for (int ch = 0; ch < C; ++ch) {
    // An output channel reads only the cg input channels of its own group. With C = 768 and G =
    // 16, cg is 48, so channel 100 is in group 2 and reads channels 96 to 143. C has to be a
    // multiple of G.
    const int g = ch / cg;
    for (int t = 0; t < T; ++t) {
      float s = b ? b[ch] : 0.0f;
      for (int i = 0; i < cg; ++i) {
        const float* wr = w + (static_cast<size_t>(ch) * cg + i) * K;
        const float* xr = &padded[static_cast<size_t>(g * cg + i) * tp + t];
        for (int k = 0; k < K; ++k) s += wr[k] * xr[k];
      }
      out[static_cast<size_t>(ch) * T + t] = s;
    }
  }
}

// Data is frame-major on both sides, one row per frame.
bool wav2vec2_linear(wav2vec2_context* ctx, const ggml_tensor* W, const float* bias, const float* in, float* out,
                     int n_in, int n_out, int rows) {
  core_graph g(ctx->rt, 8);
  ggml_tensor* x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, n_in, rows);
  ggml_set_name(x, "lin_in");
  ggml_set_input(x);
  // W has n_in as its first dimension, as ggml_mul_mat requires of both operands, and the product
  // is [n_out, rows]. The cast is there because ggml takes non-const operands; the product only
  // reads W.
  ggml_tensor* y = ggml_mul_mat(g.ctx, const_cast<ggml_tensor*>(W), x);
  ggml_set_name(y, "lin_out");
  ggml_set_output(y);
  ggml_build_forward_expand(g.gf, y);
  if (!wav2vec2_compute(ctx, g.gf, {{"lin_in", in, sizeof(float) * static_cast<size_t>(n_in) * rows}}, "linear"))
    return false;
  ggml_backend_tensor_get(y, out, 0, sizeof(float) * static_cast<size_t>(n_out) * rows);
  // The bias arrives as a host pointer, not a tensor, so it is added after the readback instead of
  // in the graph.
  if (bias)
    for (int r = 0; r < rows; ++r)
      for (int o = 0; o < n_out; ++o) out[static_cast<size_t>(r) * n_out + o] += bias[o];
  return true;
}

// The file holds bare floats without a header. d0 and d1 are used only in the log line, which is
// therefore the place to learn the shape. Failing to write is a warning and does not stop the
// pass.
void wav2vec2_dump(const char* name, const float* data, size_t count, long long d0, long long d1) {
  const char* dir = std::getenv("WAV2VEC2_DUMP_DIR");
  if (dir == nullptr || *dir == '\0') return;
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s.bin", dir, name);
  FILE* f = open_debug_dump(path);
  if (f == nullptr) {
    sonus_log(GGML_LOG_LEVEL_WARN, "wav2vec2: cannot write %s\n", path);
    return;
  }
  const size_t written = std::fwrite(data, sizeof(float), count, f);
  std::fclose(f);
  if (written != count) {
    sonus_log(GGML_LOG_LEVEL_WARN, "wav2vec2: short write to %s\n", path);
    return;
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "  DUMP: %s [%lld,%lld] → %s\n", name, d0, d1, path);
}

// With kernels 10 and 3 and strides 5 and 2, 400 samples give 390 / 5 + 1 = 79 frames and then 76
// / 2 + 1 = 39.
int wav2vec2_frames(const wav2vec2_hparams& hp, int n) {
  int t = n;
  for (uint32_t i = 0; i < hp.num_feat_extract_layers; ++i) {
    // The check has to precede the division, which would truncate a small negative difference to 0
    // and report one frame.
    if (t < static_cast<int>(hp.conv_kernel[i])) return 0;
    t = (t - static_cast<int>(hp.conv_kernel[i])) / static_cast<int>(hp.conv_stride[i]) + 1;
  }
  return t;
}

// Runs on one buffer that changes layout: channel-major through the encoder, frame-major for the
// projection, channel-major again for the positional convolution, and frame-major in the result.
bool wav2vec2_features(wav2vec2_context* ctx, const float* pcm, int n, const wav2vec2_switches& sw,
                       std::vector<float>& hidden, int& T, double ms[3]) {
  const wav2vec2_hparams& hp = ctx->hp;
  if (wav2vec2_frames(hp, n) < 1) return false;  // shorter than the receptive field
  std::vector<float> act(pcm, pcm + n);
  {
    double sum = 0.0, sq = 0.0;
    for (float v : act) {
      sum += v;
      sq += static_cast<double>(v) * v;
    }
    // Rounding can push the variance just below zero, so it is clamped first. The small addend
    // keeps constant input finite: silence stays 0 instead of becoming 0 / 0.
    const double mean = sum / n, var = std::max(sq / n - mean * mean, 0.0) + 1e-7;
    const double inv = 1.0 / std::sqrt(var);
    for (float& v : act) v = static_cast<float>((v - mean) * inv);
  }
  // The clock starts after the waveform normalisation, so ms[0] covers the convolution layers and
  // the transposition that follows them.
  int64_t t0 = ggml_time_us();
  if (sw.verbose) {
    const bool cpu = ggml_backend_is_cpu(ctx->rt.main);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: backend=%s, gpu=%s, hidden=%d, layers=%d, heads=%d\n",
              ggml_backend_name(ctx->rt.main), cpu ? "no" : "yes", static_cast<int>(hp.hidden_size),
              static_cast<int>(hp.num_hidden_layers), static_cast<int>(hp.num_attention_heads));
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: audio=%d samples (%.1fs)\n", n, n / 16000.0);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: CNN scheduler: %d backend(s) [%s%s]\n", cpu ? 1 : 2,
              ggml_backend_name(ctx->rt.main), cpu ? "" : ", CPU");
  }
  int c = 1, t = n;
  std::vector<float> next;
  for (uint32_t i = 0; i < hp.num_feat_extract_layers; ++i) {
    const int t_out = (t - static_cast<int>(hp.conv_kernel[i])) / static_cast<int>(hp.conv_stride[i]) + 1;
    const bool host = (ctx->force_host & kWav2vec2HostConv) != 0;
    // The choice is made anew for each layer, so a failed graph sends just that layer to the host
    // and the next one tries the backend again.
    if (host || !conv_layer_graph(ctx, static_cast<int>(i), act, c, t, t_out, next)) {
      if (sw.bench && !host) sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: CNN layer %u ggml failed, manual fallback\n", i);
      conv_layer_host(ctx, static_cast<int>(i), act, c, t, t_out, next);
    }
    // Swapping hands the output on as the next input without copying, and lets the old buffer be
    // reused.
    act.swap(next);
    c = static_cast<int>(hp.conv_dim[i]);
    t = t_out;
  }
  T = t;
  // frame-major from here on
  std::vector<float> frames(act.size());
  for (int ch = 0; ch < c; ++ch)
    for (int f = 0; f < T; ++f) frames[static_cast<size_t>(f) * c + ch] = act[static_cast<size_t>(ch) * T + f];
  wav2vec2_dump("cnn_out", frames.data(), frames.size(), c, T);
  ms[0] = ms_since(t0);
  if (sw.verbose) sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: CNN done: T=%d C=%d (%.1fms)\n", T, c, ms[0]);

  t0 = ggml_time_us();
  const int H = static_cast<int>(hp.hidden_size);
  wav2vec2_norm_rows(frames.data(), T, c, wav2vec2_host_weights(ctx, ctx->fp_ln_w),
                     wav2vec2_host_weights(ctx, ctx->fp_ln_b), hp.layer_norm_eps);
  std::vector<float> proj(static_cast<size_t>(T) * H);
  // Unlike the convolutions, the projection has no host form, so a failed graph ends the pass
  // here.
  if (!wav2vec2_linear(ctx, ctx->fp_w, wav2vec2_host_weights(ctx, ctx->fp_b), frames.data(), proj.data(), c, H, T)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] feature projection failed\n");
    return false;
  }
  wav2vec2_dump("feat_proj", proj.data(), proj.size(), T, H);
  ms[1] = ms_since(t0);

  t0 = ggml_time_us();
  const int G = static_cast<int>(hp.num_conv_pos_embedding_groups);
  // x is the working copy that the parts transform. proj stays unchanged because it is added back
  // at the end.
  std::vector<float> x(proj.size()), y(proj.size());
  for (int f = 0; f < T; ++f)
    for (int ch = 0; ch < H; ++ch) x[static_cast<size_t>(ch) * T + f] = proj[static_cast<size_t>(f) * H + ch];
  for (int p = 0; p < ctx->n_pos_conv_parts; ++p) {
    // The first part prefers the single-convolution slot and falls back to the numbered one.
    // Weight and bias are chosen independently of each other.
    const ggml_tensor* w = p == 0 && ctx->pos_w ? ctx->pos_w : ctx->pos_part_w[p];
    const ggml_tensor* b = p == 0 && ctx->pos_b ? ctx->pos_b : ctx->pos_part_b[p];
    if (w == nullptr) {
      sonus_log(GGML_LOG_LEVEL_WARN, "[wav2vec2] pos_conv layer %d weight missing\n", p);
      break;
    }
    const int K = static_cast<int>(w->ne[0]);
    const float* hb = wav2vec2_host_weights(ctx, b);
    const bool host = (ctx->force_host & kWav2vec2HostPosConv) != 0;
    // The host form adds the bias itself, while the graph form leaves it out. The else branch
    // supplies it after a successful graph; adding it on both paths would count it twice.
    if (host || !pos_conv_graph(ctx, w, x.data(), y.data(), H, K, G, T)) {
      wav2vec2_pos_conv_host(x.data(), y.data(), H, K, G, T, wav2vec2_host_weights(ctx, w), hb);
    } else if (hb) {
      for (int ch = 0; ch < H; ++ch)
        for (int f = 0; f < T; ++f) y[static_cast<size_t>(ch) * T + f] += hb[ch];
    }
    // Only a stack of several convolutions is normalised between convolution and GELU, and without
    // gain or offset. A single convolution goes straight to the GELU.
    if (ctx->n_pos_conv_parts > 1) wav2vec2_norm_over_channels(y.data(), H, T, nullptr, nullptr, hp.layer_norm_eps);
    for (float& v : y) v = wav2vec2_gelu_host(v);
    // After the swap x holds the newest result, both as input to the next part and for the sum
    // below.
    x.swap(y);
  }
  hidden.resize(proj.size());
  // The positional output is added to the projection as a residual, and turned back to frame-major
  // on the way.
  for (int f = 0; f < T; ++f)
    for (int ch = 0; ch < H; ++ch)
      hidden[static_cast<size_t>(f) * H + ch] =
          proj[static_cast<size_t>(f) * H + ch] + x[static_cast<size_t>(ch) * T + f];
  ms[2] = ms_since(t0);
  return true;
}
