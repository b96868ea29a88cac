/*
 * Resamples audio to one and a half times its length, encodes audio into two projected feature
 * sequences, and computes language-model logits from token ids. The three entry points do not call
 * each other. The codec works on channel rows in its convolutions and on frame rows in its
 * transformer, transposing between them. The language model renames its weights and leaves its
 * layers to the shared decoder_layers.
 */
#include "testing/reference_kyutai.h"

#include <algorithm>
#include <cmath>

namespace quorle::testing::ref {
namespace {

const Vec& W(const std::map<std::string, Vec>& w, const std::string& name) { return w.at(name); }
const Vec* B(const std::map<std::string, Vec>& w, const std::string& name) {
  const auto it = w.find(name);
  return it == w.end() ? nullptr : &it->second;
}

double elu(double x) { return x > 0 ? x : std::expm1(x); }

void apply_elu(Mat& x) {
  for (Vec& row : x)
    for (double& v : row) v = elu(v);
}

// x: channel rows of time. K − s zeros in front (and behind, up to one kernel, for input
// shorter than a stride), then the plain convolution.
Mat causal_conv(const std::map<std::string, Vec>& w, const std::string& name, const Mat& x, int stride) {
  const Vec& k = W(w, name + ".weight");
  const int cin = static_cast<int>(x.size()), L = static_cast<int>(x[0].size());
  // The output channel count is read from the bias length, so each convolution run through here
  // needs a bias tensor; the kernel length then follows from the weight size.
  const int cout = static_cast<int>(B(w, name + ".bias") ? B(w, name + ".bias")->size() : 0);
  const int K = static_cast<int>(k.size()) / (cin * cout);
  // With K = 8 and stride 4, left is 4. Ten samples become 14 and need nothing behind, while two
  // become 6 and get 2 more zeros so that one kernel fits. At stride 1 the length is unchanged,
  // which the residual sums need.
  const int left = std::max(0, K - stride), right = std::max(0, K - (L + left));
  Mat padded(x.size());
  for (size_t c = 0; c < x.size(); ++c) {
    padded[c].assign(static_cast<size_t>(left), 0.0);
    padded[c].insert(padded[c].end(), x[c].begin(), x[c].end());
    padded[c].resize(padded[c].size() + static_cast<size_t>(right), 0.0);
  }
  return conv1d(padded, k, B(w, name + ".bias"), cout, K, stride, 0);
}

Mat plus(Mat a, const Mat& b) {
  add(a, b);
  return a;
}

void scale_columns(Mat& x, const Vec* s) {
  if (s == nullptr) return;
  for (Vec& row : x)
    for (size_t i = 0; i < row.size(); ++i) row[i] *= (*s)[i];
}

// Rows [from, from + n) of a matrix of rows of `width` values.
Vec rows(const Vec& m, size_t width, size_t from, size_t n) {
  return Vec(m.begin() + static_cast<std::ptrdiff_t>(from * width),
             m.begin() + static_cast<std::ptrdiff_t>((from + n) * width));
}

}  // namespace

Vec kyutai_resample(const std::vector<float>& x) {
  const auto n = static_cast<int64_t>(x.size());
  // The first and last samples of input and output coincide, so the step is (n - 1) / (m - 1), not
  // exactly 2/3. For n = 4, m is 6 and output 1 lies at 0.6, giving 0.4 · x[0] + 0.6 · x[1].
  const auto m = static_cast<int64_t>(static_cast<double>(n) * 1.5);
  Vec out(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) {
    // One input sample gives m = 1, where the division would be 0 / 0. Empty input gives m = 0 and
    // skips the loop.
    const double p = m == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(n - 1) / static_cast<double>(m - 1);
    const auto k = static_cast<int64_t>(p);
    const double f = p - static_cast<double>(k);
    out[static_cast<size_t>(i)] = k + 1 < n ? x[static_cast<size_t>(k)] * (1 - f) + x[static_cast<size_t>(k + 1)] * f
                                            : x[static_cast<size_t>(n - 1)];
  }
  return out;
}

KyutaiProjections kyutai_codec(const std::map<std::string, Vec>& w, const std::vector<float>& pcm,
                               const KyutaiCodecShape& s) {
  const std::string enc = "mimi.encoder.model.";
  Mat x = {Vec(pcm.begin(), pcm.end())};
  x = causal_conv(w, enc + "0.conv2", x, 1);
  // Together with the final stride of 2 these reduce time by 4 · 5 · 6 · 8 · 2 = 1920 samples per
  // output frame.
  const int strides[4] = {4, 5, 6, 8};
  for (int j = 0; j < 4; ++j) {
    const std::string unit = enc + std::to_string(1 + 3 * j);
    // The ELU works on a copy so that the skip path adds x as it was before activation.
    Mat a = x;
    apply_elu(a);
    Mat r = causal_conv(w, unit + ".blk1", a, 1);
    apply_elu(r);
    x = plus(x, causal_conv(w, unit + ".blk3", r, 1));
    apply_elu(x);
    x = causal_conv(w, enc + std::to_string(3 + 3 * j) + ".conv2", x, strides[j]);
  }
  apply_elu(x);
  x = causal_conv(w, enc + "14.conv2", x, 1);
  Mat h = transpose(x);  // frame rows
  const size_t D = h[0].size();
  std::vector<int> positions(h.size());
  for (size_t t = 0; t < h.size(); ++t) positions[t] = static_cast<int>(t);
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "mimi.enc_tfm.layers." + std::to_string(l) + ".";
    Mat n = h;
    layer_norm(n, W(w, p + "norm1.weight"), B(w, p + "norm1.bias"), 1e-5);
    const Vec& qkv = W(w, p + "attn.qkv_w");
    // The fused weight stacks three D × D matrices, so q, k and v start at rows 0, D and 2D.
    Mat q = linear(n, rows(qkv, D, 0, D)), k = linear(n, rows(qkv, D, D, D)), v = linear(n, rows(qkv, D, 2 * D, D));
    rope_rows(q, s.head_dim, positions, 10000.0, false);
    rope_rows(k, s.head_dim, positions, 10000.0, false);
    // The mask admits all pairs, so a frame also attends to later ones and the whole clip must be
    // present, although the convolutions look only backwards.
    Mat a = linear(attention(q, k, v, s.heads, s.heads, s.head_dim, 1.0 / std::sqrt(s.head_dim),
                             [](size_t, size_t) { return true; }),
                   W(w, p + "attn.out_w"));
    scale_columns(a, B(w, p + "ls1"));
    add(h, a);
    n = h;
    layer_norm(n, W(w, p + "norm2.weight"), B(w, p + "norm2.bias"), 1e-5);
    Mat f = linear(n, W(w, p + "ffn_up_w"));
    apply(f, gelu_tanh);
    f = linear(f, W(w, p + "ffn_down_w"));
    scale_columns(f, B(w, p + "ls2"));
    add(h, f);
  }
  x = causal_conv(w, "mimi.downsample.conv3", transpose(h), 2);
  KyutaiProjections out;
  out.first = transpose(causal_conv(w, "mimi.quantizer.rvq_first.input_proj", x, 1));
  out.rest = transpose(causal_conv(w, "mimi.quantizer.rvq_rest.input_proj", x, 1));
  return out;
}

Mat kyutai_lm_logits(const std::map<std::string, Vec>& w, const KyutaiLmShape& s, const std::vector<int32_t>& text,
                     const std::vector<std::vector<int32_t>>& audio) {
  const auto D = static_cast<size_t>(s.d);
  Mat embeds;
  for (size_t t = 0; t < text.size(); ++t) {
    // Each step's input is the sum of its text embedding and n_q audio embeddings. audio needs a
    // row per text token with at least n_q ids, all valid rows of their tables.
    Vec row = rows(W(w, "lm.text_emb.weight"), D, static_cast<size_t>(text[t]), 1);
    for (int q = 0; q < s.n_q; ++q) {
      const Vec e = rows(W(w, "lm.emb." + std::to_string(q) + ".weight"), D, static_cast<size_t>(audio[t][q]), 1);
      for (size_t i = 0; i < D; ++i) row[i] += e[i];
    }
    embeds.push_back(row);
  }
  // the shared decoder's names: the fused products split into their parts
  std::map<std::string, Vec> m;
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "lm.transformer.layers." + std::to_string(l) + ".", b = "blk." + std::to_string(l) + ".";
    const Vec& qkv = W(w, p + "attn.qkv_w");
    const Vec& gate_up = W(w, p + "gating_in_w");
    // The fused weight holds H gate rows followed by H up rows of D values: with D = 16, 1024
    // values give H = 32.
    const size_t H = gate_up.size() / D / 2;
    m[b + "attn_norm.weight"] = W(w, p + "norm1.alpha");
    m[b + "attn_q.weight"] = rows(qkv, D, 0, D);
    m[b + "attn_k.weight"] = rows(qkv, D, D, D);
    m[b + "attn_v.weight"] = rows(qkv, D, 2 * D, D);
    m[b + "attn_output.weight"] = W(w, p + "attn.out_w");
    m[b + "ffn_norm.weight"] = W(w, p + "norm2.alpha");
    m[b + "ffn_gate.weight"] = rows(gate_up, D, 0, H);
    m[b + "ffn_up.weight"] = rows(gate_up, D, H, H);
    m[b + "ffn_down.weight"] = W(w, p + "gating_out_w");
  }
  DecoderShape shape;
  shape.layers = s.layers;
  shape.heads = shape.kv_heads = s.heads;
  shape.head_dim = s.head_dim;
  shape.eps = 1e-5;
  shape.theta = s.max_period;
  shape.attn_scale = 1.0 / std::sqrt(s.head_dim);
  shape.neox = false;
  Mat x = decoder_layers(m, embeds, shape);
  rms_norm(x, W(w, "lm.out_norm.alpha"), 1e-5);
  // Logits are returned for each step, not just the last.
  return linear(x, W(w, "lm.text_linear.weight"));
}

}  // namespace quorle::testing::ref
