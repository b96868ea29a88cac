/*
 * Runs a transformer decoder over a whole token sequence in doubles and measures how far an
 * engine's floats are from such results. Token rows pass through self-attention, cross-attention
 * to the encoder rows and a gated feed-forward, each adding to the running rows. Every call
 * recomputes all positions and keeps no cache. The two comparison functions are independent of the
 * decoder and return a number for the caller to hold against a tolerance.
 */
#include "testing/reference_moonshine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorle::testing::ref {

namespace {

// Returns null for an absent tensor, which linear() takes as no bias; the pointer refers into the
// map.
const Vec* optional(const std::map<std::string, Vec>& w, const std::string& name) {
  const auto it = w.find(name);
  return it == w.end() ? nullptr : &it->second;
}

}  // namespace

Mat moonshine_decoder_logits(const std::map<std::string, Vec>& w, const MoonshineDecoderShape& s, const Mat& enc,
                             const std::vector<int32_t>& ids) {
  const Vec& emb = w.at("decoder.embed_tokens.weight");
  const auto d = static_cast<ptrdiff_t>(w.at("decoder.output_norm.weight").size());
  Mat x;
  std::vector<int> pos;
  for (size_t i = 0; i < ids.size(); ++i) {
    x.emplace_back(emb.begin() + ids[i] * d, emb.begin() + (ids[i] + 1) * d);
    pos.push_back(static_cast<int>(i));
  }
  // Steps by head_dim along the row's own width, so it also fits keys with fewer heads than the
  // queries. Values of a head past s.rot stay unrotated.
  auto rotate = [&](Mat& m) {
    for (size_t i = 0; i < m.size(); ++i)
      for (size_t h = 0; h < m[i].size(); h += static_cast<size_t>(s.head_dim))
        rope(m[i].data() + h, s.rot, pos[i], s.base, false);
  };
  const double scale = 1.0 / std::sqrt(s.head_dim);
  for (int l = 0; l < s.layers; ++l) {
    const std::string b = "decoder.layers." + std::to_string(l) + ".";
    Mat h = x;
    layer_norm(h, w.at(b + "attn_norm.weight"), nullptr, s.eps);
    Mat q = linear(h, w.at(b + "attn.q.weight")), k = linear(h, w.at(b + "attn.k.weight"));
    rotate(q);
    rotate(k);
    Mat a = attention(q, k, linear(h, w.at(b + "attn.v.weight")), s.heads, s.kv_heads, s.head_dim, scale,
                      [](size_t i, size_t j) { return j <= i; });
    add(x, linear(a, w.at(b + "attn.o.weight")));
    h = x;
    layer_norm(h, w.at(b + "cross_attn_norm.weight"), nullptr, s.eps);
    a = attention(linear(h, w.at(b + "cross_attn.q.weight")), linear(enc, w.at(b + "cross_attn.k.weight")),
                  linear(enc, w.at(b + "cross_attn.v.weight")), s.heads, s.kv_heads, s.head_dim, scale,
                  [](size_t, size_t) { return true; });
    add(x, linear(a, w.at(b + "cross_attn.o.weight")));
    h = x;
    layer_norm(h, w.at(b + "ffn_norm.weight"), nullptr, s.eps);
    const Mat u = linear(h, w.at(b + "ffn.fc1.weight"), optional(w, b + "ffn.fc1.bias"));
    // fc1 gives 2 · ff values per row; the second half passes through SiLU and multiplies the
    // first.
    Mat g(u.size(), Vec(static_cast<size_t>(s.ff)));
    for (size_t i = 0; i < u.size(); ++i)
      for (size_t j = 0; j < static_cast<size_t>(s.ff); ++j)
        g[i][j] = u[i][j] * silu(u[i][static_cast<size_t>(s.ff) + j]);
    add(x, linear(g, w.at(b + "ffn.fc2.weight"), optional(w, b + "ffn.fc2.bias")));
  }
  layer_norm(x, w.at("decoder.output_norm.weight"), nullptr, s.eps);
  const Vec* head = optional(w, "decoder.output.weight");
  return linear(x, head ? *head : emb);
}

double rel_diff(const float* got, const Vec& want) {
  // a NaN would slip through the maximum of the differences
  for (size_t i = 0; i < want.size(); ++i)
    if (!std::isfinite(got[i])) return INFINITY;
  // Starting at 1 keeps small references from inflating the result: an error of 0.01 against a
  // peak of 0.2 stays 0.01, while 0.5 against 50 also gives 0.01.
  double peak = 1.0;
  for (double v : want) peak = std::max(peak, std::abs(v));
  return max_abs_diff(got, want) / peak;
}

// Maps head-major cache floats to row-major reference values. With head_dim 2 and 3 rows, head 1
// of row 2 starts at 2 · (2 + 3 · 1) = 10 in the cache and at column 2 of want[2].
double cache_rows_diff(const std::vector<float>& got, const Mat& want, int heads, int head_dim) {
  const size_t rows = want.size(), Dh = static_cast<size_t>(head_dim);
  double worst = 0;
  for (size_t t = 0; t < rows; ++t)
    for (size_t h = 0; h < static_cast<size_t>(heads); ++h)
      for (size_t e = 0; e < Dh; ++e)
        if (const double d = std::abs(got[e + Dh * (t + rows * h)] - want[t][h * Dh + e]); !(d <= worst))
          worst = d;  // a NaN stays
  return worst;
}

}  // namespace quorle::testing::ref
