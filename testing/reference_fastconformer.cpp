/*
 * Computes a FastConformer encoder in plain double-precision loops, as a reference to compare
 * results against. Audio becomes normalised log-mel frames, a strided convolution stack shrinks
 * them in time and frequency, and a run of conformer blocks updates the resulting rows in place.
 * Weights are looked up by tensor name with at(), so a missing required tensor throws. The mel
 * step is called separately and its result handed to the encoder; the block takes its tensor names
 * as an argument, which lets other layouts reuse it.
 */
#include "testing/reference_fastconformer.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorle::testing::ref {

namespace {

// Depthwise k×k, stride 2, padding 1: plane c convolved with its own kernel.
Vec depthwise_s2(const Vec& in, int C, int H, int Wd, const Vec& w, const Vec& b, int k, int* oh, int* ow) {
  *oh = (H + 2 - k) / 2 + 1;
  *ow = (Wd + 2 - k) / 2 + 1;
  // Sizes round down: with k=3 a height of 16 gives 8, and 25 gives 13.
  Vec out(static_cast<size_t>(C) * *oh * *ow);
  for (int c = 0; c < C; ++c)
    for (int y = 0; y < *oh; ++y)
      for (int x = 0; x < *ow; ++x) {
        double s = b[static_cast<size_t>(c)];
        for (int ky = 0; ky < k; ++ky)
          for (int kx = 0; kx < k; ++kx) {
            // The -1 is the padding: output 0 starts one cell before the plane, and cells outside
            // it are skipped, which equals padding with zeros.
            const int iy = 2 * y - 1 + ky, ix = 2 * x - 1 + kx;
            if (iy >= 0 && iy < H && ix >= 0 && ix < Wd)
              s += in[(static_cast<size_t>(c) * H + iy) * Wd + ix] * w[static_cast<size_t>((c * k + ky) * k + kx)];
          }
        out[(static_cast<size_t>(c) * *oh + y) * *ow + x] = s;
      }
  return out;
}

void relu(Vec& v) {
  for (double& x : v) x = std::max(0.0, x);
}

}  // namespace

Mat fastconformer_mel(const Vec& fb, const Vec& window, const std::vector<float>& pcm, int n_mels, int n_fft, int hop,
                      bool drop_last) {
  const int bins = n_fft / 2 + 1, pad = n_fft / 2, W = static_cast<int>(window.size());
  std::vector<double> x(pcm.size() + 2 * static_cast<size_t>(pad), 0.0);
  // Pre-emphasis; the first sample has no predecessor and stays as it is. The n_fft / 2 zeros on
  // both sides centre frame t on sample t * hop.
  for (size_t i = 0; i < pcm.size(); ++i) x[i + pad] = pcm[i] - (i ? 0.97 * pcm[i - 1] : 0.0);
  // For an even n_fft this is samples / hop + 1: 16000 samples at hop 160 give 101 frames, or 100
  // with drop_last.
  const int frames = static_cast<int>((x.size() - n_fft) / hop + 1) - (drop_last ? 1 : 0);
  Mat mel(static_cast<size_t>(std::max(frames, 0)), Vec(static_cast<size_t>(n_mels)));
  for (int t = 0; t < frames; ++t) {
    for (int k = 0; k < bins; ++k) {
      std::complex<double> s = 0;
      // A window shorter than the transform sits in its middle: 400 in 512 starts at 56. Samples
      // outside it would be multiplied by zero, so they are left out.
      for (int j = 0; j < W; ++j)
        s += x[static_cast<size_t>(t * hop + (n_fft - W) / 2 + j)] * window[static_cast<size_t>(j)] *
             std::polar(1.0, -2.0 * M_PI * k * ((n_fft - W) / 2 + j) / n_fft);
      for (int m = 0; m < n_mels; ++m) mel[t][m] += std::norm(s) * fb[static_cast<size_t>(m * bins + k)];
    }
    // The added 2^-24 keeps the logarithm finite; silence comes out near -16.64.
    for (double& v : mel[t]) v = std::log(v + std::ldexp(1.0, -24));
  }
  for (int m = 0; m < n_mels; ++m) {
    double mean = 0, var = 0;
    for (const Vec& r : mel) mean += r[m] / frames;
    // Sample variance with n - 1, held at 1 so that a single frame divides by 1 and normalises to
    // 0.
    for (const Vec& r : mel) var += (r[m] - mean) * (r[m] - mean) / std::max(frames - 1, 1);
    for (Vec& r : mel) r[m] = (r[m] - mean) / (std::sqrt(var) + 1e-5);
  }
  return mel;
}

Mat fastconformer_subsampling(const Weights& w, const std::string& prefix, const Mat& mel, int C) {
  auto W = [&](const std::string& n) -> const Vec& { return w.at(prefix + n); };
  // Reads mel[0], so at least one frame is required.
  const int T_mel = static_cast<int>(mel.size()), M = static_cast<int>(mel[0].size());
  // The weights carry no shape here, so the kernel side is recovered from the count: 36 values for
  // C=4 are 9 per channel, side 3.
  const int k0 = static_cast<int>(std::lround(std::sqrt(W("conv.0.weight").size() / C)));
  const int k2 = static_cast<int>(std::lround(std::sqrt(W("conv.2.weight").size() / C)));
  Vec img;
  for (const Vec& r : mel) img.insert(img.end(), r.begin(), r.end());
  int H1 = 0, W1 = 0;
  Vec x = conv2d(img, 1, T_mel, M, W("conv.0.weight"), &W("conv.0.bias"), C, k0, 2, 1, &H1, &W1);
  relu(x);
  // H1 and W1 are passed by value as input sizes and by address as results, so the old sizes are
  // read before being replaced. This is the second of three halvings; 16 mel bands end as 2.
  x = depthwise_s2(x, C, H1, W1, W("conv.2.weight"), W("conv.2.bias"), k2, &H1, &W1);
  x = conv2d(x, C, H1, W1, W("conv.3.weight"), &W("conv.3.bias"), C, 1, 1, 0, &H1, &W1);
  relu(x);
  x = depthwise_s2(x, C, H1, W1, W("conv.5.weight"), W("conv.5.bias"), k2, &H1, &W1);
  x = conv2d(x, C, H1, W1, W("conv.6.weight"), &W("conv.6.bias"), C, 1, 1, 0, &H1, &W1);
  relu(x);
  const int T = H1, F = W1;
  Mat flat(static_cast<size_t>(T), Vec(static_cast<size_t>(F * C)));
  // A row holds all frequencies of channel 0, then of channel 1, and so on; out.weight depends on
  // this order. With C=4 and F=2, channel 3, frequency 1 lands at 7.
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < F; ++f) flat[t][static_cast<size_t>(c * F + f)] = x[(static_cast<size_t>(c) * T + t) * F + f];
  return linear(flat, W("out.weight"), &W("out.bias"));
}

Mat rel_pos_rows(int d, int T) {
  Mat pos;
  // Row r stands for offset T - 1 - r, from the furthest past to the furthest future: T=3 gives 2,
  // 1, 0, -1, -2.
  for (int r = 0; r < 2 * T - 1; ++r) {
    Vec row(static_cast<size_t>(d), 0.0);
    for (int j = 0; j + 1 < d; j += 2) {
      const double angle = (T - 1 - r) * std::exp(-j * std::log(10000.0) / d);
      row[j] = std::sin(angle);
      row[j + 1] = std::cos(angle);
    }
    pos.push_back(row);
  }
  return pos;
}

Mat rel_pos_attention(const Mat& q, const Mat& k, const Mat& v, const Mat& p, const Vec& u, const Vec& bv, int H,
                      bool f16_position) {
  const size_t T = q.size(), d = q[0].size(), D = d / H;
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  Mat out(T, Vec(d, 0.0));
  for (int h = 0; h < H; ++h)
    for (size_t i = 0; i < T; ++i) {
      Vec s(T);
      double top = -1e300;
      for (size_t j = 0; j < T; ++j) {
        // Picks the row for offset i - j: with T=3, i=2 and j=0 it is row 0, offset 2.
        const Vec& pr = p[T - 1 - i + j];
        double ac = 0, bd = 0;
        for (size_t e = h * D; e < (h + 1) * D; ++e) {
          ac += (q[i][e] + u[e]) * k[j][e];
          bd += (q[i][e] + bv[e]) * pr[e];
        }
        bd *= scale;
        // Only the scaled position term is rounded through half precision; the content term stays
        // double.
        if (f16_position) bd = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(bd)));
        s[j] = ac * scale + bd;
        top = std::max(top, s[j]);
      }
      double sum = 0;
      // Subtracting the largest score first keeps exp from overflowing. The loop also replaces
      // each score by its exponential.
      for (double& x : s) sum += (x = std::exp(x - top));
      for (size_t j = 0; j < T; ++j)
        for (size_t e = h * D; e < (h + 1) * D; ++e) out[i][e] += s[j] / sum * v[j][e];
    }
  return out;
}

void conformer_block(Mat& h, const Weights& w, const std::string& prefix, const ConformerNames& n, const Mat& pos,
                     int H, int K, bool f16_position) {
  auto W = [&](const std::string& name) -> const Vec& { return w.at(prefix + name); };
  auto lin = [&](const Mat& x, const std::string& name) {
    // A missing bias is allowed and means none, while a missing weight throws.
    const auto b = w.find(prefix + name + ".bias");
    return linear(x, W(name + ".weight"), b == w.end() ? nullptr : &b->second);
  };
  auto norm = [&](Mat& x, const std::string& name) { layer_norm(x, W(name + ".weight"), &W(name + ".bias"), 1e-5); };
  auto ffn = [&](const std::string& nm, const std::string& up, const std::string& down) {
    // Works on a normalised copy, so h keeps the unnormalised residual; half of the result is
    // added back.
    Mat a = h;
    norm(a, nm);
    a = lin(a, up);
    apply(a, silu);
    a = lin(a, down);
    for (Vec& r : a)
      for (double& x : r) x *= 0.5;
    add(h, a);
  };
  ffn(n.ff1_norm, n.ff1_up, n.ff1_down);
  Mat a = h;
  norm(a, n.attn_norm);
  const Mat o = rel_pos_attention(lin(a, n.q), lin(a, n.k), lin(a, n.v), linear(pos, W(n.pos + ".weight")), W(n.pos_u),
                                  W(n.pos_v), H, f16_position);
  add(h, lin(o, n.out));
  Mat cv = h;
  norm(cv, n.conv_norm);
  // The gate halves the channels, so pw1 must produce twice the model width.
  cv = glu(lin(cv, n.pw1));
  cv = depthwise_conv_time(cv, W(n.dw + ".weight"), K);
  const Vec& dw_b = W(n.dw + ".bias");
  for (Vec& r : cv)
    for (size_t c = 0; c < r.size(); ++c) r[c] += dw_b[c];
  // Uses the stored mean and variance rather than those of the input. A layer without its running
  // variance throws here.
  batch_norm(cv, W(n.bn_w), W(n.bn_b), W(n.bn_mean), W(n.bn_var), 1e-5);
  apply(cv, silu);
  add(h, lin(cv, n.pw2));
  ffn(n.ff2_norm, n.ff2_up, n.ff2_down);
  // Unlike the earlier norms this one changes h itself, so the next block receives normalised
  // rows.
  norm(h, n.out_norm);
}

}  // namespace quorle::testing::ref

namespace quorle::testing::ref {

// Filled by position, so the order must follow the struct's fields. Some entries are stems that
// get ".weight" or ".bias" appended; the batch-norm and position-bias entries are complete tensor
// names.
const ConformerNames kFastConformerNames{
    "norm_ff1",        "ff1.linear1",     "ff1.linear2",    "norm_attn",       "attn.q",
    "attn.k",          "attn.v",          "attn.out",       "attn.pos",        "attn.pos_bias_u",
    "attn.pos_bias_v", "norm_conv",       "conv.pw1",       "conv.dw",         "conv.bn.weight",
    "conv.bn.bias",    "conv.bn.running_mean", "conv.bn.running_var", "conv.pw2", "norm_ff2",
    "ff2.linear1",     "ff2.linear2",     "norm_out"};

Mat fastconformer_encoder(const Weights& w, const Mat& mel, int C, int d, int H, int K, int layers, bool xscaling) {
  Mat h = fastconformer_subsampling(w, "encoder.pre.", mel, C);
  // Scales the rows by the root of the width, 4 for d=16; the position rows are not scaled.
  if (xscaling)
    for (Vec& r : h)
      for (double& v : r) v *= std::sqrt(static_cast<double>(d));
  // Built once, since the blocks keep the number of frames.
  const Mat pos = rel_pos_rows(d, static_cast<int>(h.size()));
  for (int l = 0; l < layers; ++l)
    conformer_block(h, w, "encoder.layers." + std::to_string(l) + ".", kFastConformerNames, pos, H, K, true);
  return h;
}

}  // namespace quorle::testing::ref
