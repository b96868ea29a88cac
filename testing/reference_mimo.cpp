/*
 * Computes reference values for a speech tokenizer and for a language model's input with plain
 * loops over doubles. Mel rows feed the encoder, and its pooled rows are the kind of frames the
 * code search takes. The functions keep no state between calls. Matrices hold one frame or step
 * per row except around the convolutions, which want one row per channel, so the encoder
 * transposes on the way in and out. Weights are looked up by tensor name, and a required name that
 * is absent throws std::out_of_range.
 */
#include "testing/reference_mimo.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorle::testing::ref {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Indexed by channel: a step holding its channel's mark adds no embedding to the sum. The eight
// entries limit MimoInputShape::channels to 8.
constexpr int32_t kSpeechEmpty[8] = {1024, 1024, 128, 128, 128, 128, 128, 128};

Mat columns(const Mat& rows) { return transpose(rows); }

void gelu_all(Mat& m) { apply(m, gelu_erf); }

double hz_to_mel(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }
double mel_to_hz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

}  // namespace

// Works at the common rate 16000·L and evaluates the filter only where an output sample is kept.
// For a rate of 24000 the gcd is 8000, so L = 3, M = 2, half = 18 and taps = 37.
Vec mimo_resample(const std::vector<float>& x, int rate) {
  const int g = std::gcd(16000, rate);
  const int L = rate / g, M = 16000 / g;
  const int half = 6 * std::max(L, M), taps = 2 * half + 1;
  // The cutoff is a fraction of the up-sampled signal's Nyquist frequency, just under the lower of
  // the two rates' own limits. For 24000 it is 0.99 · 16000 / 48000 = 0.33, or 7920 Hz out of
  // 24000.
  const double fc = 0.99 * std::min(16000, rate) / (16000.0 * L);
  Vec h(static_cast<size_t>(taps));
  double sum = 0.0;
  for (int k = 0; k < taps; ++k) {
    const double t = fc * (k - half);
    // The centre tap takes the limit of sin(x)/x, since the formula would divide zero by zero
    // there.
    const double sinc = k == half ? 1.0 : std::sin(kPi * t) / (kPi * t);
    h[k] = fc * sinc * (0.5 - 0.5 * std::cos(2.0 * kPi * k / (2.0 * half)));
    sum += h[k];
  }
  // Stuffing zeros divides the signal's mean level by L, so the taps are scaled to sum to L and a
  // constant input keeps its value away from the ends.
  for (double& v : h) v *= L / sum;
  Vec up(x.size() * static_cast<size_t>(L), 0.0);
  for (size_t i = 0; i < x.size(); ++i) up[i * L] = x[i];
  // Rounds up, so a last partial step still gives a sample: 5 inputs with L = 3 and M = 2 make 15
  // stuffed samples and 8 outputs.
  const size_t n_out = (up.size() + M - 1) / M;
  Vec out(n_out);
  for (size_t j = 0; j < n_out; ++j) {
    double acc = 0.0;
    // output j sits at up-sampled sample j·M, the filter centred on it
    for (int k = 0; k < taps; ++k) {
      const long long src = static_cast<long long>(j) * M - half + k;
      if (src >= 0 && src < static_cast<long long>(up.size())) acc += up[static_cast<size_t>(src)] * h[k];
    }
    out[j] = acc;
  }
  return out;
}

Mat mimo_log_mel(const std::vector<float>& x, int rate, int hop) {
  constexpr int n_fft = 960, n_mels = 128, bins = n_fft / 2 + 1;
  std::vector<double> padded(x.size() + n_fft, 0.0);
  std::copy(x.begin(), x.end(), padded.begin() + n_fft / 2);
  // The last frame starts at or before x.size(), so its 960 samples end inside the padded buffer.
  // An empty signal still gives one frame.
  const int frames = static_cast<int>(x.size()) / hop + 1;
  // triangles between mel-spaced edges, weights in Hz
  Vec edges(n_mels + 2);
  const double top = hz_to_mel(rate / 2.0);
  for (int i = 0; i < n_mels + 2; ++i) edges[i] = mel_to_hz(top * i / (n_mels + 1));
  Mat fb(n_mels, Vec(bins, 0.0));
  for (int m = 0; m < n_mels; ++m)
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * rate / n_fft;
      const double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      // The smaller slope is the triangle's height at this frequency, and it is negative outside
      // the triangle. Peaks stay at 1, with no scaling by the band's width.
      fb[m][k] = std::max(0.0, std::min(up, down));
    }
  Mat out(static_cast<size_t>(frames), Vec(n_mels));
  Vec mag(bins);
  for (int t = 0; t < frames; ++t) {
    const double* frame = padded.data() + static_cast<size_t>(t) * hop;
    for (int k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < n_fft; ++i) {
        // Dividing by n_fft, not n_fft - 1, makes the window periodic.
        const double v = frame[i] * 0.5 * (1.0 - std::cos(2.0 * kPi * i / n_fft));
        const double a = -2.0 * kPi * static_cast<double>(k) * i / n_fft;
        re += v * std::cos(a);
        im += v * std::sin(a);
      }
      mag[k] = std::sqrt(re * re + im * im);
    }
    for (int m = 0; m < n_mels; ++m) {
      double s = 0.0;
      for (int k = 0; k < bins; ++k) s += fb[m][k] * mag[k];
      // The bands sum magnitudes, not powers. The floor keeps silence finite: ln(1e-7) is about
      // -16.12.
      out[t][m] = std::log(std::max(1e-7, s));
    }
  }
  return out;
}

// Each stage is copied into the result as it is finished, so a test can find the first one that
// differs. The second convolution halves the frame count, rounding up: 5 mel frames become 3 rows.
// D, the model width, is read from the length of the first bias, which must therefore exist.
MimoStages mimo_tokenizer_encoder(const std::map<std::string, Vec>& w, const Mat& mel, int layers, int heads) {
  auto W = [&](const std::string& name) -> const Vec& { return w.at(name); };
  auto B = [&](const std::string& name) -> const Vec* {
    const auto it = w.find(name);
    return it == w.end() ? nullptr : &it->second;
  };
  MimoStages s;
  const int D = static_cast<int>(W("encoder.conv1.bias").size());
  Mat h = conv1d(columns(mel), W("encoder.conv1.weight"), B("encoder.conv1.bias"), D, 3, 1, 1);
  gelu_all(h);
  s.conv1 = transpose(h);
  h = conv1d(h, W("encoder.conv2.weight"), B("encoder.conv2.bias"), D, 3, 2, 1);
  gelu_all(h);
  s.conv2 = transpose(h);
  Mat x = s.conv2;
  const int T = static_cast<int>(x.size()), hd = D / heads;
  std::vector<int> pos(static_cast<size_t>(T));
  std::iota(pos.begin(), pos.end(), 0);
  Mat skip;
  for (int l = 0; l < layers; ++l) {
    const std::string b = "enc.blk." + std::to_string(l) + ".";
    Mat y = x;
    layer_norm(y, W(b + "attn_norm.weight"), B(b + "attn_norm.bias"), 1e-5);
    Mat q = linear(y, W(b + "attn.q.weight"), B(b + "attn.q.bias"));
    // Keys take no bias, even if the map holds one.
    Mat k = linear(y, W(b + "attn.k.weight"), nullptr);
    const Mat v = linear(y, W(b + "attn.v.weight"), B(b + "attn.v.bias"));
    rope_rows(q, hd, pos, 10000.0, true);
    rope_rows(k, hd, pos, 10000.0, true);
    const Mat a = attention(q, k, v, heads, heads, hd, 1.0 / std::sqrt(hd), [](size_t, size_t) { return true; });
    add(x, linear(a, W(b + "attn.o.weight"), B(b + "attn.o.bias")));
    y = x;
    layer_norm(y, W(b + "ffn_norm.weight"), B(b + "ffn_norm.bias"), 1e-5);
    y = linear(y, W(b + "fc1.weight"), B(b + "fc1.bias"));
    gelu_all(y);
    add(x, linear(y, W(b + "fc2.weight"), B(b + "fc2.bias")));
    // Taken after the third layer has added its feed-forward output. With fewer than three layers
    // it stays empty and nothing is added below.
    if (l == 2) skip = x;
  }
  if (!skip.empty()) add(x, skip);
  layer_norm(x, W("enc.norm.weight"), B("enc.norm.bias"), 1e-5);
  s.encoder = x;
  // The stride-2 convolution has no padding and would drop an odd last row, so a zero row
  // completes the pair: 5 rows become 6 and give 3 pooled ones. s.encoder was copied before this
  // and keeps its T rows.
  if (T % 2 != 0) x.push_back(Vec(static_cast<size_t>(D), 0.0));
  Mat p = conv1d(transpose(x), W("encoder.down_sample_layer.0.weight"), nullptr, D, 2, 2, 0);
  gelu_all(p);
  s.pooled = transpose(p);
  layer_norm(s.pooled, W("encoder.down_sample_norm.weight"), B("encoder.down_sample_norm.bias"), 1e-5);
  return s;
}

std::vector<int32_t> mimo_rvq(const Mat& frames, const std::vector<Mat>& codebooks) {
  std::vector<int32_t> codes;
  // The frame is copied because the stages below subtract from it. For a frame of 0.9 and
  // codebooks {0, 1} and {-0.1, 0.1}, the first stage picks code 1, leaves -0.1, and the second
  // picks code 0.
  for (Vec r : frames) {
    for (const Mat& cb : codebooks) {
      size_t best = 0;
      double best_d = INFINITY;
      for (size_t c = 0; c < cb.size(); ++c) {
        double d = 0.0;
        for (size_t i = 0; i < r.size(); ++i) d += (r[i] - cb[c][i]) * (r[i] - cb[c][i]);
        if (d < best_d) {
          best_d = d;
          best = c;
        }
      }
      codes.push_back(static_cast<int32_t>(best));
      for (size_t i = 0; i < r.size(); ++i) r[i] -= cb[best][i];
    }
  }
  // stage-major per frame: the loop above already writes frame × stages + stage
  return codes;
}

// Handles the grid in groups of s.group steps and gives one row per group; steps after the last
// full group are ignored.
Mat mimo_input_embeds(const std::map<std::string, Vec>& w, const std::vector<int32_t>& grid, int T,
                      const MimoInputShape& s) {
  auto W = [&](const std::string& name) -> const Vec& { return w.at(name); };
  const int gs = s.group, G = T / gs, A = s.input_heads * s.input_head_dim;
  const Vec& embed = W("llm.embed.weight");
  const int D = static_cast<int>(W("llm.final_norm.weight").size());
  Mat out(static_cast<size_t>(G), Vec(static_cast<size_t>(D), 0.0));
  for (int g = 0; g < G; ++g) {
    // Only the text row's first step decides the group's kind. For a text group the audio channels
    // are not read.
    const int32_t id = grid[static_cast<size_t>(g) * gs];
    if (id != s.empty_id) {
      for (int j = 0; j < D; ++j) out[g][j] = embed[static_cast<size_t>(id) * D + j];
      continue;
    }
    // the group's steps: the codes of every channel that are not empty marks, summed
    Mat x(static_cast<size_t>(gs), Vec(static_cast<size_t>(A), 0.0));
    for (int c = 0; c < s.channels; ++c) {
      const Vec& table = W("audio.emb." + std::to_string(c) + ".weight");
      for (int t = 0; t < gs; ++t) {
        const int32_t code = grid[static_cast<size_t>(c + 1) * T + g * gs + t];
        if (code == kSpeechEmpty[c]) continue;
        for (int j = 0; j < A; ++j) x[t][j] += table[static_cast<size_t>(code) * A + j];
      }
    }
    // Positions restart at 0 and attention sees only this group's rows, so no group influences
    // another.
    std::vector<int> pos(static_cast<size_t>(gs));
    std::iota(pos.begin(), pos.end(), 0);
    for (int l = 0; l < s.input_layers; ++l) {
      const std::string b = "audio.blk." + std::to_string(l) + ".";
      Mat h = x;
      rms_norm(h, W(b + "attn_norm.weight"), s.eps);
      Mat q = linear(h, W(b + "attn.q.weight"), &W(b + "attn.q.bias"));
      Mat k = linear(h, W(b + "attn.k.weight"), &W(b + "attn.k.bias"));
      const Mat v = linear(h, W(b + "attn.v.weight"), &W(b + "attn.v.bias"));
      rope_rows(q, s.input_head_dim, pos, s.theta, true);
      rope_rows(k, s.input_head_dim, pos, s.theta, true);
      const Mat a = attention(q, k, v, s.input_heads, s.input_heads, s.input_head_dim,
                              1.0 / std::sqrt(s.input_head_dim), [](size_t, size_t) { return true; });
      add(x, linear(a, W(b + "attn.o.weight")));
      h = x;
      rms_norm(h, W(b + "ffn_norm.weight"), s.eps);
      Mat gate = linear(h, W(b + "ffn.gate.weight"));
      apply(gate, silu);
      const Mat up = linear(h, W(b + "ffn.up.weight"));
      for (size_t i = 0; i < gate.size(); ++i)
        for (size_t j = 0; j < gate[i].size(); ++j) gate[i][j] *= up[i][j];
      add(x, linear(gate, W(b + "ffn.down.weight")));
    }
    rms_norm(x, W("audio.norm.weight"), s.eps);
    Vec row;
    for (const Vec& r : x) row.insert(row.end(), r.begin(), r.end());
    // The group's steps are laid end to end, giving gs · A values, before the projection turns
    // them into one row.
    out[g] = linear({row}, W("audio.group_proj.weight"))[0];
  }
  return out;
}

}  // namespace quorle::testing::ref
