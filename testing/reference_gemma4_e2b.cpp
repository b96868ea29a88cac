/*
 * Turns samples into log-mel frames, mel frames into projected audio rows, and a sequence of input
 * rows into the logits after its last row. The audio path runs from gemma4_mel to gemma4_encoder,
 * whose blocks rewrite one matrix x in place. The decoder does not depend on that path: it takes
 * finished rows and keeps the keys and values of its layers so that later layers can reuse them.
 * Weights are found by name, and at yields an empty vector for an absent one.
 */
#include "testing/reference_gemma4_e2b.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorle::testing::ref {
namespace {

const Vec& at(const std::map<std::string, Vec>& w, const std::string& name) {
  static const Vec none;
  const auto it = w.find(name);
  return it == w.end() ? none : it->second;
}

bool has(const std::map<std::string, Vec>& w, const std::string& name) { return w.count(name) > 0; }

// An empty weight means unit gain, so absent norm tensors and a literal {} share this path. With
// group 0 the width is read from x[0], so x must not be empty.
void rms(Mat& x, const Vec& w, double eps, size_t group = 0) {
  if (w.empty()) {
    rms_norm(x, Vec(group ? group : x[0].size(), 1.0), eps, group);
  } else {
    rms_norm(x, w, eps, group);
  }
}

double scalar_or(const std::map<std::string, Vec>& w, const std::string& name, double def) {
  const auto it = w.find(name);
  return it == w.end() ? def : it->second[0];
}

// A bound missing from the map becomes infinite, so that side of the clamp changes nothing. x is a
// copy, which lets attention pass the same h for q, k and v.
Mat clipped(const std::map<std::string, Vec>& w, const std::string& base, Mat x) {
  const double inf = std::numeric_limits<double>::infinity();
  const double lo = scalar_or(w, base + ".input_min", -inf), hi = scalar_or(w, base + ".input_max", inf);
  for (Vec& r : x)
    for (double& v : r) v = std::clamp(v, lo, hi);
  Mat y = linear(x, at(w, base + ".weight"));
  const double olo = scalar_or(w, base + ".output_min", -inf), ohi = scalar_or(w, base + ".output_max", inf);
  for (Vec& r : y)
    for (double& v : r) v = std::clamp(v, olo, ohi);
  return y;
}

void ffn(const std::map<std::string, Vec>& w, const std::string& b, Mat& x, const Gemma4Audio& s) {
  Mat h = x;
  rms(h, at(w, b + "pre_ln.weight"), s.eps);
  h = clipped(w, b + "up", h);
  apply(h, silu);
  h = clipped(w, b + "down", h);
  rms(h, at(w, b + "post_ln.weight"), s.eps);
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < x[t].size(); ++i) x[t][i] += s.residual * h[t][i];
}

double softplus(double x) { return std::log1p(std::exp(x)); }

void attention(const std::map<std::string, Vec>& w, const std::string& b, Mat& x, const Gemma4Audio& s) {
  const int T = static_cast<int>(x.size()), W = s.width, H = s.heads, d = W / H, C = s.chunk, P = s.context;
  // Each block of C queries shares a window of K keys: the P - 1 frames before the block and the
  // block itself. With C = 4 and P = 5, K is 8 and query 6 (block 1, i = 2) sees frames 0 to 7.
  const int K = C + P - 1;
  Mat h = x;
  rms(h, at(w, b + "attn_pre_ln.weight"), 1e-6);
  Mat q = clipped(w, b + "attn.q", h), k = clipped(w, b + "attn.k", h), v = clipped(w, b + "attn.v", h);
  const Vec& pds = at(w, b + "attn.per_dim_scale");
  const double key_scale = softplus(1.0) / std::log(2.0);
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < W; ++i) {
      // A stored scale of 0 gives softplus(0) / ln 2 = 1 and leaves the plain 1/√d. Without the
      // tensor q is not scaled at all.
      if (!pds.empty()) q[t][i] *= softplus(pds[i % d]) / std::sqrt(double(d)) / std::log(2.0);
      k[t][i] *= key_scale;
    }
  // relative keys of distance C - c for c = 0..C
  Mat table(static_cast<size_t>(C + 1), Vec(static_cast<size_t>(W)));
  const int half = W / 2;
  const double step = std::log(10000.0) / std::max(half - 1, 1);
  for (int c = 0; c <= C; ++c)
    for (int j = 0; j < half; ++j) {
      const double a = (C - c) * std::exp(-j * step);
      table[c][j] = std::sin(a);
      table[c][j + half] = std::cos(a);
    }
  const bool rel = s.rel_pos && has(w, b + "attn.rel_k.weight");
  const Mat r = rel ? linear(table, at(w, b + "attn.rel_k.weight")) : Mat{};
  Mat o(static_cast<size_t>(T), Vec(static_cast<size_t>(W), 0.0));
  for (int tq = 0; tq < T; ++tq) {
    const int blk = tq / C, i = tq % C;
    for (int hh = 0; hh < H; ++hh) {
      // Slots for frames outside the clip stay at minus infinity and get weight 0. The query's own
      // frame sits at j = i + P - 1, so top is finite and sum is at least 1.
      std::vector<double> score(static_cast<size_t>(K), -std::numeric_limits<double>::infinity());
      double top = -std::numeric_limits<double>::infinity();
      for (int j = 0; j < K; ++j) {
        const int f = blk * C - (P - 1) + j;
        if (f < 0 || f >= T) continue;
        double sc = 0;
        for (int e = 0; e < d; ++e) sc += q[tq][hh * d + e] * k[f][hh * d + e];
        // Keys at other offsets compete on content alone. With C = 4 and P = 5, query 6 meets
        // frame 2 at j = 2, row 0, distance 4, and itself at j = 6, row 4, distance 0.
        if (rel && j - i >= 0 && j - i <= C)
          for (int e = 0; e < d; ++e) sc += q[tq][hh * d + e] * r[j - i][hh * d + e];
        sc = s.cap * std::tanh(sc / s.cap);
        score[j] = sc;
        top = std::max(top, sc);
      }
      double sum = 0;
      for (double& sc : score) sum += (sc = std::exp(sc - top));
      for (int j = 0; j < K; ++j) {
        const int f = blk * C - (P - 1) + j;
        if (f < 0 || f >= T) continue;
        for (int e = 0; e < d; ++e) o[tq][hh * d + e] += score[j] / sum * v[f][hh * d + e];
      }
    }
  }
  o = clipped(w, b + "attn.o", o);
  rms(o, at(w, b + "attn_post_ln.weight"), 1e-6);
  add(x, o);
}

void conv_module(const std::map<std::string, Vec>& w, const std::string& b, Mat& x, const Gemma4Audio& s) {
  const int T = static_cast<int>(x.size()), W = s.width;
  Mat h = x;
  rms(h, at(w, b + "conv.pre_ln.weight"), s.eps);
  const Mat g = glu(clipped(w, b + "conv.gate_proj", h));
  // Five taps per channel, stored channel by channel. Tap 4 meets the current frame and tap 0 the
  // one four back, so no later frame is read and frames before the start count as zero.
  const Vec& k = at(w, b + "conv.dw_conv.weight");
  Mat y(static_cast<size_t>(T), Vec(static_cast<size_t>(W), 0.0));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < W; ++c)
      for (int j = 0; j < 5; ++j)
        if (t + j - 4 >= 0) y[t][c] += k[static_cast<size_t>(c) * 5 + j] * g[t + j - 4][c];
  rms(y, at(w, b + "conv.conv_ln.weight"), s.eps);
  apply(y, silu);
  add(x, clipped(w, b + "conv.out_proj", y));
}

}  // namespace

Mat gemma4_mel(const std::vector<float>& samples) {
  const int n = static_cast<int>(samples.size());
  // The first frame starts 160 samples before the clip, and one sample past the 320-sample window
  // is required: 160 samples give no frame, 161 give one and 16000 give 15839 / 160 + 1 = 99.
  if (n + 160 < 321) return {};
  const int frames = (n + 160 - 321) / 160 + 1;
  // the HTK filterbank and the periodic Hann window
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  // 130 edges evenly spaced in mel make 128 overlapping triangles. The lowest spans about 0 to
  // 27.9 Hz, where the only DFT bin is 0 Hz with weight 0, so band 0 is ln 0.001 whatever the
  // input.
  std::vector<double> edge(130);
  for (size_t i = 0; i < edge.size(); ++i)
    edge[i] = 700.0 * (std::pow(10.0, mel(8000.0) * static_cast<double>(i) / 129.0 / 2595.0) - 1.0);
  Mat out(static_cast<size_t>(frames), Vec(128, 0.0));
  std::vector<double> mag(257);
  for (int t = 0; t < frames; ++t) {
    std::vector<double> frame(512, 0.0);
    for (int i = 0; i < 320; ++i) {
      const int sidx = 160 * t - 160 + i;
      if (sidx >= 0 && sidx < n) frame[i] = samples[sidx] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / 320.0));
    }
    for (int kb = 0; kb < 257; ++kb) {
      double re = 0, im = 0;
      for (int j = 0; j < 320; ++j) {
        re += frame[j] * std::cos(2.0 * M_PI * kb * j / 512.0);
        im -= frame[j] * std::sin(2.0 * M_PI * kb * j / 512.0);
      }
      mag[kb] = std::sqrt(re * re + im * im);
    }
    for (int m = 0; m < 128; ++m) {
      double sum = 0;
      for (int kb = 0; kb < 257; ++kb) {
        const double f = kb * 16000.0 / 512.0, lo = edge[m], mid = edge[m + 1], hi = edge[m + 2];
        double wt = 0;
        if (lo <= f && f <= mid) {
          wt = (f - lo) / (mid - lo);
        } else if (mid < f && f <= hi) {
          wt = (hi - f) / (hi - mid);
        }
        sum += mag[kb] * wt;
      }
      out[t][m] = std::log(sum + 0.001);
    }
  }
  return out;
}

Mat gemma4_encoder(const std::map<std::string, Vec>& w, const Mat& mel, int blocks, const Gemma4Audio& s) {
  // the subsampler: planes of frames × bands, channel norm and ReLU after each convolution
  int H = static_cast<int>(mel.size()), Wd = 128, cin = 1;
  Vec plane = flat(mel);
  for (const char* i : {"0", "1"}) {
    int oh = 0, ow = 0;
    const std::string b = std::string("audio.subsample.");
    plane = conv2d(plane, cin, H, Wd, at(w, b + "conv" + i + ".weight"), nullptr, s.channels, 3, 2, 1, &oh, &ow);
    // The norm runs across the channels at one frame and band. Mean and variance must be complete
    // before the last loop, which overwrites plane in place.
    const Vec& g = at(w, b + "norm" + i + ".weight");
    const size_t area = static_cast<size_t>(oh) * ow;
    for (size_t p = 0; p < area; ++p) {
      double mean = 0, var = 0;
      for (int c = 0; c < s.channels; ++c) mean += plane[c * area + p];
      mean /= s.channels;
      for (int c = 0; c < s.channels; ++c) var += (plane[c * area + p] - mean) * (plane[c * area + p] - mean);
      var /= s.channels;
      for (int c = 0; c < s.channels; ++c)
        plane[c * area + p] = std::max(0.0, (plane[c * area + p] - mean) / std::sqrt(var + s.eps) * g[c]);
    }
    H = oh;
    Wd = ow;
    cin = s.channels;
  }
  // Each frame is laid out band by band with the channels innermost: with 4 channels, band 2 of
  // channel 3 lands at 2 · 4 + 3 = 11.
  Mat x(static_cast<size_t>(H), Vec(static_cast<size_t>(Wd) * cin));
  for (int t = 0; t < H; ++t)
    for (int f = 0; f < Wd; ++f)
      for (int c = 0; c < cin; ++c)
        x[t][static_cast<size_t>(f) * cin + c] = plane[(static_cast<size_t>(c) * H + t) * Wd + f];
  x = linear(x, at(w, "audio.subsample.input_proj.weight"));
  for (int i = 0; i < blocks; ++i) {
    const std::string b = "audio.layers." + std::to_string(i) + ".";
    ffn(w, b + "ffn1.", x, s);
    attention(w, b, x, s);
    conv_module(w, b, x, s);
    ffn(w, b + "ffn2.", x, s);
    rms(x, at(w, b + "out_ln.weight"), s.eps);
  }
  x = linear(x, at(w, "audio.output_proj.weight"), &at(w, "audio.output_proj.bias"));
  rms(x, {}, s.eps);
  return linear(x, at(w, "audio.embed_proj.weight"));
}

Vec gemma4_decoder_logits(const std::map<std::string, Vec>& w, const Mat& rows, const std::vector<int32_t>& ple_ids,
                          const Gemma4Decoder& s) {
  const int n = static_cast<int>(rows.size()), D = s.d, L = s.layers, P = 256;
  Mat x = rows;
  Mat ple;
  if (has(w, "llm.embed_tokens_per_layer.weight")) {
    // A token's row holds P values per layer, end to end, so layer 2 later reads entries 512 to
    // 767. ple_ids needs a valid id for each of the n rows.
    const Vec& e = at(w, "llm.embed_tokens_per_layer.weight");
    for (int t = 0; t < n; ++t) {
      Vec r(e.begin() + static_cast<long>(ple_ids[t]) * P * L, e.begin() + (static_cast<long>(ple_ids[t]) + 1) * P * L);
      for (double& v : r) v *= 16.0;
      ple.push_back(r);
    }
    if (has(w, "llm.per_layer_model_projection.weight") && has(w, "llm.per_layer_projection_norm.weight")) {
      // This must run before the layer loop, while x still holds the input rows. The sum of the
      // two sources is then scaled by 1/√2.
      Mat q = linear(x, at(w, "llm.per_layer_model_projection.weight"));
      for (Vec& r : q)
        for (double& v : r) v /= std::sqrt(double(D));
      rms(q, at(w, "llm.per_layer_projection_norm.weight"), s.eps, P);
      for (int t = 0; t < n; ++t)
        for (size_t i = 0; i < ple[t].size(); ++i) ple[t][i] = (q[t][i] + ple[t][i]) * 0.70710677;
    }
  }
  std::vector<int> positions(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t) positions[t] = t;
  std::vector<Mat> keys(static_cast<size_t>(L)), values(static_cast<size_t>(L));
  for (int l = 0; l < L; ++l) {
    const std::string b = "llm.layers." + std::to_string(l) + ".";
    const bool full = s.full[l] != 0;
    const int hd = full ? s.global_head_dim : s.head_dim;
    // A full layer gives rope a shorter length than its head: 16 · 0.25 rounds to 4, and the
    // result is kept at 1 or more.
    const int rot = full ? std::max(1, static_cast<int>(std::lround(s.global_head_dim * s.rotary))) : hd;
    const double base = full ? s.theta_full : s.theta;
    Mat a = x;
    rms(a, at(w, b + "attn_norm.weight"), s.eps);
    auto rotate = [&](Mat& m) {
      for (int t = 0; t < n; ++t)
        for (size_t h0 = 0; h0 < m[t].size(); h0 += hd) rope(m[t].data() + h0, rot, t, base, true);
    };
    Mat q = linear(a, at(w, b + "attn.q.weight"));
    // The weight can differ by dimension, so the norm has to come before the rotation mixes
    // dimensions.
    rms(q, at(w, b + "attn.q_norm.weight"), s.eps, hd);
    rotate(q);
    if (s.donor[l] < 0) {
      Mat k = linear(a, at(w, b + "attn.k.weight")), v = linear(a, at(w, b + "attn.v.weight"));
      rms(k, at(w, b + "attn.k_norm.weight"), s.eps, hd);
      rms(v, {}, s.eps, hd);
      rotate(k);
      keys[l] = k;
      values[l] = v;
    } else {
      // The donor must be an earlier layer, since a later one's entry is still empty. Its keys are
      // already normalised and rotated, so both layers need the same head size and rotary
      // settings.
      keys[l] = keys[s.donor[l]];
      values[l] = values[s.donor[l]];
    }
    // The scale is 1.0 rather than 1/√hd because q and k have already been normalised per head.
    // The mask lets row i see rows up to itself.
    Mat o = attention(q, keys[l], values[l], s.heads, s.kv_heads, hd, 1.0, [](size_t i, size_t j) { return j <= i; });
    o = linear(o, at(w, b + "attn.o_proj.weight"));
    if (has(w, b + "post_attn_norm.weight")) rms(o, at(w, b + "post_attn_norm.weight"), s.eps);
    add(x, o);
    Mat f = x;
    rms(f, at(w, b + "pre_ffn_norm.weight"), s.eps);
    Mat g = linear(f, at(w, b + "ffn.gate.weight")), u = linear(f, at(w, b + "ffn.up.weight"));
    for (size_t t = 0; t < g.size(); ++t)
      for (size_t i = 0; i < g[t].size(); ++i) g[t][i] = gelu_tanh(g[t][i]) * u[t][i];
    f = linear(g, at(w, b + "ffn.down.weight"));
    if (has(w, b + "post_ffn_norm.weight")) rms(f, at(w, b + "post_ffn_norm.weight"), s.eps);
    add(x, f);
    if (!ple.empty() && has(w, b + "ple_gate.weight") && has(w, b + "ple_proj.weight")) {
      Mat pg = linear(x, at(w, b + "ple_gate.weight"));
      for (int t = 0; t < n; ++t)
        for (int i = 0; i < P; ++i) pg[t][i] = gelu_tanh(pg[t][i]) * ple[t][static_cast<size_t>(l) * P + i];
      pg = linear(pg, at(w, b + "ple_proj.weight"));
      if (has(w, b + "post_ple_norm.weight")) rms(pg, at(w, b + "post_ple_norm.weight"), s.eps);
      add(x, pg);
    }
    // This multiplies the whole stream, skip path included, not just what the layer added.
    const double scale = scalar_or(w, b + "layer_scalar", 1.0);
    for (Vec& r : x)
      for (double& v : r) v *= scale;
  }
  Mat last = {x.back()};
  rms(last, at(w, "llm.norm.weight"), s.eps);
  Vec logits = linear(last, at(w, "llm.embed_tokens.weight"))[0];
  // The cap keeps the order of the logits while bounding them: at 30, a logit of 60 becomes 30 ·
  // tanh(2), about 28.9. Zero or less turns it off.
  if (s.softcap > 0)
    for (double& v : logits) v = s.softcap * std::tanh(v / s.softcap);
  return logits;
}

}  // namespace quorle::testing::ref
