#include "testing/reference_vibevoice.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>

namespace quorle::testing::ref {
namespace {

double half(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v))); }

Vec halved(const Vec& v) {
  Vec out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), half);
  return out;
}

double gelu_table(double x) {
  if (x <= -10.0) return 0.0;
  if (x >= 10.0) return x;
  return half(gelu_tanh(half(x)));
}

const Vec* find(const std::map<std::string, Vec>& w, const std::string& name) {
  const auto it = w.find(name);
  return it == w.end() ? nullptr : &it->second;
}

// Channels × frames, normalised over the channels of each frame.
void rms_channels(Mat& x, const Vec* w, double eps) {
  const size_t C = x.size(), T = x[0].size();
  for (size_t t = 0; t < T; ++t) {
    double ss = 0;
    for (size_t c = 0; c < C; ++c) ss += x[c][t] * x[c][t];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(C) + eps);
    for (size_t c = 0; c < C; ++c) x[c][t] *= inv * (w ? (*w)[c] : 1.0);
  }
}

void scale_channels(Mat& x, const Vec* w) {
  if (w)
    for (size_t c = 0; c < x.size(); ++c)
      for (double& v : x[c]) v *= (*w)[c];
}

// The bias gives the output channels, and with them the kernel length of the flat weight.
Mat causal_conv(const Mat& x, const Vec& w, const Vec& b, int stride) {
  const int cin = static_cast<int>(x.size()), T = static_cast<int>(x[0].size());
  const int cout = static_cast<int>(b.size());
  const int k = static_cast<int>(w.size() / static_cast<size_t>(cin) / b.size());
  const int front = std::max(k - stride, 0);
  int extra = 0;
  if (stride >= 2) {
    const double f = std::ceil(static_cast<double>(front + T - k) / stride + 1.0);
    extra = std::max(0, k + stride * (static_cast<int>(f) - 1) - front - T);
  }
  Mat padded(static_cast<size_t>(cin), Vec(static_cast<size_t>(front + T + extra), 0.0));
  for (int c = 0; c < cin; ++c)
    for (int t = 0; t < T; ++t) padded[c][front + t] = half(x[c][t]);
  return conv1d(padded, halved(w), &b, cout, k, stride, 0);
}

}  // namespace

Mat vibevoice_encoder(const std::map<std::string, Vec>& w, const std::string& e, const std::vector<float>& samples,
                      int stages, const std::vector<int32_t>& ratios, const std::vector<int32_t>& depths) {
  Mat x(1, Vec(samples.begin(), samples.end()));
  for (int i = 0; i < stages; ++i) {
    const std::string s = std::to_string(i);
    if (const Vec* ds = find(w, e + ".ds." + s + ".0.conv.weight")) {
      const int stride = i == 0 ? 1 : ratios[ratios.size() - static_cast<size_t>(i)];
      x = causal_conv(x, *ds, w.at(e + ".ds." + s + ".0.conv.bias"), stride);
    }
    const int depth = static_cast<size_t>(i) < depths.size() ? depths[static_cast<size_t>(i)] : 3;
    for (int j = 0; j < depth; ++j) {
      const std::string b = e + ".s." + s + "." + std::to_string(j);
      const size_t C = x.size(), T = x[0].size();
      Mat h = x;
      rms_channels(h, find(w, b + ".norm.weight"), 1e-5);
      const Vec dw = halved(w.at(b + ".dw_conv.weight"));
      const size_t K = dw.size() / C;
      Mat conv(C, Vec(T, 0.0));
      for (size_t c = 0; c < C; ++c)
        for (size_t t = 0; t < T; ++t) {
          double acc = 0;
          for (size_t j2 = 0; j2 < K; ++j2) {
            const int64_t src = static_cast<int64_t>(t + j2) - static_cast<int64_t>(K - 1);
            if (src >= 0) acc += dw[c * K + j2] * half(h[c][static_cast<size_t>(src)]);
          }
          conv[c][t] = acc;
        }
      if (const Vec* db = find(w, b + ".dw_conv.bias"))
        for (size_t c = 0; c < C; ++c)
          for (double& v : conv[c]) v += (*db)[c];
      scale_channels(conv, find(w, b + ".gamma"));
      for (size_t c = 0; c < C; ++c)
        for (size_t t = 0; t < T; ++t) x[c][t] += conv[c][t];
      h = x;
      rms_channels(h, find(w, b + ".ffn_ln.weight"), 1e-5);
      Mat rows = linear(transpose(h), w.at(b + ".ffn.up.weight"), find(w, b + ".ffn.up.bias"));
      for (Vec& r : rows)
        for (double& v : r) v = gelu_table(v);
      rows = linear(rows, w.at(b + ".ffn.down.weight"), find(w, b + ".ffn.down.bias"));
      Mat f = transpose(rows);
      scale_channels(f, find(w, b + ".ffn_gamma"));
      for (size_t c = 0; c < C; ++c)
        for (size_t t = 0; t < T; ++t) x[c][t] += f[c][t];
    }
  }
  if (const Vec* n = find(w, e + ".norm.weight")) rms_channels(x, n, 1e-5);
  if (const Vec* head = find(w, e + ".head.weight")) x = causal_conv(x, *head, w.at(e + ".head.bias"), 1);
  return x;
}

Mat vibevoice_connector(const std::map<std::string, Vec>& w, const std::string& k, const Mat& channels) {
  Mat h = linear(transpose(channels), w.at(k + ".fc1.weight"), find(w, k + ".fc1.bias"));
  const Vec ones(h[0].size(), 1.0);
  const Vec* norm = find(w, k + ".norm.weight");
  rms_norm(h, norm ? *norm : ones, 1e-6);
  return linear(h, w.at(k + ".fc2.weight"), find(w, k + ".fc2.bias"));
}

std::map<std::string, Vec> vibevoice_decoder_weights(const std::map<std::string, Vec>& w) {
  std::map<std::string, Vec> out;
  const std::pair<const char*, const char*> parts[] = {
      {"attn_ln.", "attn_norm."},  {"attn.q_proj.", "attn_q."},      {"attn.k_proj.", "attn_k."},
      {"attn.v_proj.", "attn_v."}, {"attn.o_proj.", "attn_output."}, {"ffn_ln.", "ffn_norm."},
      {"ffn.gate.", "ffn_gate."},  {"ffn.up.", "ffn_up."},           {"ffn.down.", "ffn_down."}};
  for (const auto& [name, values] : w) {
    std::string n = name;
    if (n == "lm.tok_emb.weight") {
      n = "token_embd.weight";
    } else if (n == "lm.norm.weight") {
      n = "output_norm.weight";
    } else if (n == "lm_head.weight") {
      n = "output.weight";
    } else if (n.rfind("lm.layers.", 0) == 0) {
      n.replace(0, 10, "blk.");
      for (const auto& [from, to] : parts)
        if (const size_t at = n.find(from); at != std::string::npos) n.replace(at, std::string(from).size(), to);
    } else {
      continue;
    }
    out[n] = values;
  }
  return out;
}

}  // namespace quorle::testing::ref
