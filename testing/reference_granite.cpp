/*
 * Runs feature rows through the input projection and a stack of conformer layers, all of which
 * update one matrix x. Copies of x are taken at the chosen depths on the way and joined side by
 * side at the end. After one chosen layer, CTC probabilities computed from x can be projected back
 * into it, so the layers after it depend on that prediction.
 */
#include "testing/reference_granite.h"

#include <algorithm>
#include <cmath>

namespace quorle::testing::ref {

GraniteEncoderOut granite_encoder(const std::map<std::string, Vec>& w, const Mat& features,
                                  const GraniteEncoderShape& s) {
  // A required tensor that is absent throws from map::at, while opt turns an absent one into a
  // null pointer.
  auto W = [&](const std::string& n) -> const Vec& { return w.at(n); };
  auto opt = [&](const std::string& n) -> const Vec* {
    auto it = w.find(n);
    return it == w.end() ? nullptr : &it->second;
  };
  const int D = s.d / s.heads;
  GraniteEncoderOut out;
  Mat x = linear(features, W("enc.input.weight"), &W("enc.input.bias"));
  // Slots follow the order of s.taken, not of the layers, and a repeated entry fills each of its
  // slots.
  std::vector<Mat> taken(s.taken.size());
  auto take = [&](int at) {
    for (size_t k = 0; k < s.taken.size(); ++k)
      if (s.taken[k] == at) taken[k] = x;
  };
  take(0);
  for (int l = 0; l < s.layers; ++l) {
    const std::string b = "enc.blk." + std::to_string(l) + ".";
    auto ffn = [&](const std::string& f) {
      Mat h = x;
      layer_norm(h, W(b + f + "_norm.weight"), opt(b + f + "_norm.bias"), 1e-5);
      h = linear(h, W(b + f + "_up.weight"), opt(b + f + "_up.bias"));
      apply(h, silu);
      h = linear(h, W(b + f + "_down.weight"), opt(b + f + "_down.bias"));
      for (Vec& r : h)
        for (double& v : r) v *= 0.5;
      add(x, h);
    };
    ffn("ff1");
    Mat a = x;
    layer_norm(a, W(b + "attn_norm.weight"), opt(b + "attn_norm.bias"), 1e-5);
    const Mat q = linear(a, W(b + "attn_q.weight"));
    const Mat kv = linear(a, W(b + "attn_kv.weight"));
    // One product holds both parts: the first d columns are keys, the rest values.
    Mat k, v;
    for (const Vec& r : kv) {
      k.emplace_back(r.begin(), r.begin() + s.d);
      v.emplace_back(r.begin() + s.d, r.end());
    }
    const Mat o = block_attention(q, k, v, s.heads, D, s.C, 1.0 / std::sqrt(D),
                                  s.rel ? &W(b + "attn_rel_pos.weight") : nullptr, s.max_pos);
    add(x, linear(o, W(b + "attn_out.weight"), opt(b + "attn_out.bias")));
    Mat h = x;
    layer_norm(h, W(b + "conv_norm.weight"), opt(b + "conv_norm.bias"), 1e-5);
    h = glu(linear(h, W(b + "conv_up.weight"), opt(b + "conv_up.bias")));
    h = depthwise_conv_time(h, W(b + "conv_dw.weight"), s.kernel);
    batch_norm(h, W(b + "conv_bn.weight"), W(b + "conv_bn.bias"), W(b + "conv_bn.running_mean"),
               W(b + "conv_bn.running_var"), 1e-5);
    apply(h, silu);
    add(x, linear(h, W(b + "conv_down.weight"), opt(b + "conv_down.bias")));
    ffn("ff2");
    layer_norm(x, W(b + "post_norm.weight"), opt(b + "post_norm.bias"), 1e-5);
    const bool cond = l + 1 == s.self_cond_layer && opt("enc.ctc_out.weight") && opt("enc.ctc_mid.weight");
    // A layer's copy is made once, either here or after the step below, so the flag decides
    // whether it contains the CTC feedback.
    if (!(cond && s.take_after_self_cond)) take(l + 1);
    if (cond) {
      Mat p = linear(x, W("enc.ctc_out.weight"), opt("enc.ctc_out.bias"));
      for (Vec& r : p) {
        // Subtracting the largest logit makes the largest exponential 1, so the softmax cannot
        // overflow.
        const double top = *std::max_element(r.begin(), r.end());
        double sum = 0;
        for (double& e : r) sum += (e = std::exp(e - top));
        for (double& e : r) e /= sum;
      }
      add(x, linear(p, W("enc.ctc_mid.weight"), opt("enc.ctc_mid.bias")));
      out.mid_probs = p;
      if (s.take_after_self_cond) take(l + 1);
    }
  }
  out.final_hidden = x;
  if (s.taken.empty()) {
    out.output = x;
    return out;
  }
  for (size_t t = 0; t < x.size(); ++t) {
    Vec row;
    for (const Mat& m : taken) {
      // An entry that matched no layer, such as 5 with two layers, becomes d zeros and keeps the
      // row width fixed. Entries {0, 1} with d = 16 and the final rows appended give 48 columns.
      if (m.empty()) {
        row.insert(row.end(), static_cast<size_t>(s.d), 0.0);
      } else {
        row.insert(row.end(), m[t].begin(), m[t].end());
      }
    }
    if (s.append_final) row.insert(row.end(), x[t].begin(), x[t].end());
    out.output.push_back(row);
  }
  return out;
}

}  // namespace quorle::testing::ref
