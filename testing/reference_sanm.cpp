#include "testing/reference_sanm.h"

#include <cmath>
#include <cstddef>

namespace quorle::testing::ref {

namespace {

constexpr double kEps = 1e-5;

const Vec* opt(const Weights& w, const std::string& name) {
  auto it = w.find(name);
  return it == w.end() ? nullptr : &it->second;
}

void norm(Mat& x, const Weights& w, const std::string& name) {
  layer_norm(x, w.at(name + ".w"), &w.at(name + ".b"), kEps);
}

Mat lin(const Mat& x, const Weights& w, const std::string& name) {
  return linear(x, w.at(name + ".w"), opt(w, name + ".b"));
}

Mat columns(const Mat& x, size_t from, size_t n) {
  Mat out;
  for (const Vec& r : x)
    out.emplace_back(r.begin() + static_cast<std::ptrdiff_t>(from), r.begin() + static_cast<std::ptrdiff_t>(from + n));
  return out;
}

Mat full_attention(const Mat& q, const Mat& k, const Mat& v, int heads) {
  const int hd = static_cast<int>(q[0].size()) / heads;
  return attention(q, k, v, heads, heads, hd, 1.0 / std::sqrt(static_cast<double>(hd)),
                   [](size_t, size_t) { return true; });
}

Mat relu(Mat x) {
  for (Vec& r : x)
    for (double& e : r) e = std::max(e, 0.0);
  return x;
}

// norm1, product, ReLU, ffn norm, product without bias
Mat ffn_half(const Weights& w, const std::string& p, const Mat& x) {
  Mat t = x;
  norm(t, w, p + "norm1");
  t = relu(lin(t, w, p + "ffn.l1"));
  norm(t, w, p + "ffn.norm");
  return linear(t, w.at(p + "ffn.l2.w"));
}

}  // namespace

Mat sanm_block(const Weights& w, const std::string& p, const Mat& x, int heads, int kernel, bool residual) {
  Mat y = x;
  norm(y, w, p + "norm1");
  const Mat qkv = lin(y, w, p + "attn.qkv");
  const size_t d = qkv[0].size() / 3;
  const Mat q = columns(qkv, 0, d), k = columns(qkv, d, d), v = columns(qkv, 2 * d, d);
  Mat h = depthwise_conv_time(v, w.at(p + "attn.fsmn.w"), kernel);
  add(h, v);
  add(h, lin(full_attention(q, k, v, heads), w, p + "attn.out"));
  if (residual) add(h, x);
  Mat z = h;
  norm(z, w, p + "norm2");
  add(h, lin(relu(lin(z, w, p + "ffn.l1")), w, p + "ffn.l2"));
  return h;
}

Mat sanm_scaled_stack(const Weights& w, const std::string& prefix, const Mat& x0, const Mat& pe, int d_model, int heads,
                      int kernel, int n_base, int n_tp) {
  Mat x = x0;
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t j = 0; j < x[t].size(); ++j) x[t][j] = x[t][j] * std::sqrt(static_cast<double>(d_model)) + pe[t][j];
  for (int i = 0; i < n_base + n_tp; ++i) {
    const bool residual = static_cast<int>(x[0].size()) == d_model;
    x = sanm_block(w, prefix + "blk." + std::to_string(i) + ".", x, heads, kernel, residual);
    if (i == n_base - 1) norm(x, w, prefix + "after_norm");
  }
  norm(x, w, prefix + "tp_norm");
  return x;
}

Mat paraformer_encoder(const Weights& w, const Mat& x0, int n0, int n1, int heads, int kernel) {
  Mat x = x0;
  for (int i = 0; i < n0; ++i)
    x = sanm_block(w, "paraformer.enc0.blk." + std::to_string(i) + ".", x, heads, kernel, false);
  for (int i = 0; i < n1; ++i)
    x = sanm_block(w, "paraformer.enc.blk." + std::to_string(i) + ".", x, heads, kernel, true);
  norm(x, w, "paraformer.enc.after_norm");
  return x;
}

Mat paraformer_decoder(const Weights& w, const Mat& embeds, const Mat& enc, int n_dec, int heads) {
  Mat x = embeds;
  const size_t d = x[0].size();
  for (int i = 0; i < n_dec; ++i) {
    const std::string p = "paraformer.dec.blk." + std::to_string(i) + ".";
    Mat y = ffn_half(w, p, x);
    norm(y, w, p + "norm2");
    const Vec& fsmn = w.at(p + "fsmn.w");
    Mat m = depthwise_conv_time(y, fsmn, static_cast<int>(fsmn.size() / d));
    add(m, y);
    add(x, m);
    Mat z = x;
    norm(z, w, p + "norm3");
    const Mat kv = lin(enc, w, p + "cross.kv");
    add(x,
        lin(full_attention(lin(z, w, p + "cross.q"), columns(kv, 0, d), columns(kv, d, d), heads), w, p + "cross.out"));
  }
  if (opt(w, "paraformer.dec.post.norm1.w")) x = ffn_half(w, "paraformer.dec.post.", x);
  norm(x, w, "paraformer.dec.after_norm");
  return lin(x, w, "paraformer.dec.output");
}

Vec cif_alphas(const Weights& w, const Mat& enc) {
  const Vec& cw = w.at("paraformer.cif.conv.w");
  const Vec& cb = w.at("paraformer.cif.conv.b");
  const Vec& ow = w.at("paraformer.cif.out.w");
  const double ob = w.at("paraformer.cif.out.b")[0];
  const auto T = static_cast<int>(enc.size());
  const size_t d = enc[0].size();
  Vec alphas;
  for (int i = 0; i < T; ++i) {
    double logit = ob;
    for (size_t j = 0; j < d; ++j) {
      double s = cb[j];
      for (int t = 0; t < 3; ++t) {
        const int row = i - 1 + t;
        if (row < 0 || row >= T) continue;
        for (size_t l = 0; l < d; ++l)
          s += cw[(j * d + l) * 3 + static_cast<size_t>(t)] * enc[static_cast<size_t>(row)][l];
      }
      logit += ow[j] * std::max(s, 0.0);
    }
    alphas.push_back(1.0 / (1.0 + std::exp(-logit)));
  }
  return alphas;
}

Mat sanm_positions(int width, int rows) {
  Mat pe;
  const int half = width / 2;
  for (int p = 1; p <= rows; ++p) {
    Vec row(static_cast<size_t>(width), 0.0);
    for (int i = 0; i < half; ++i) {
      const double inv = std::exp(-i * std::log(10000.0) / (half - 1));
      row[static_cast<size_t>(i)] = std::sin(p * inv);
      row[static_cast<size_t>(half + i)] = std::cos(p * inv);
    }
    pe.push_back(row);
  }
  return pe;
}

Mat funasr_adaptor(const Weights& w, const Mat& enc, int n_layers) {
  constexpr double kAdaptorEps = 1e-12;
  Mat a = lin(relu(lin(enc, w, "funasr.adaptor.linear1")), w, "funasr.adaptor.linear2");
  for (int b = 0; b < n_layers; ++b) {
    const std::string p = "funasr.adaptor.blk." + std::to_string(b) + ".";
    Mat y = a;
    layer_norm(y, w.at(p + "norm1.w"), &w.at(p + "norm1.b"), kAdaptorEps);
    const Mat o = full_attention(lin(y, w, p + "attn.q"), lin(y, w, p + "attn.k"), lin(y, w, p + "attn.v"), 8);
    add(a, lin(o, w, p + "attn.out"));
    Mat z = a;
    layer_norm(z, w.at(p + "norm2.w"), &w.at(p + "norm2.b"), kAdaptorEps);
    add(a, lin(relu(lin(z, w, p + "ffn.l1")), w, p + "ffn.l2"));
  }
  return a;
}

}  // namespace quorle::testing::ref
