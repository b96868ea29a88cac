/*
 * Supplies the arithmetic that model references are built from, written as direct loops over
 * doubles, and several complete encoders and decoders composed of it. Weights are read once into a
 * map of flat vectors without shapes, so the functions derive widths from vector lengths and rely
 * on the documented index order. Matrices are vectors of rows; some operations return a new
 * matrix, while norms, rotations, additions and activations change their argument in place. That
 * is why the models copy the running rows before each norm and add the block's output to the
 * untouched rows. The comparison helpers at the end turn a difference between engine floats and
 * these results into one number.
 */
#include "testing/reference_ops.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/core/gguf_loader.h"

namespace quorle::testing::ref {

// Copies every tensor out as doubles, so the result outlives the loaded file's buffers. If loading
// fails the map is empty, and the failure shows up later when a model function looks up a name.
std::map<std::string, Vec> read_weights(const std::string& path) {
  std::map<std::string, Vec> out;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  sonus_tensor_map record;
  if (core_gguf_load_weights(path.c_str(), cpu, "reference", record)) {
    for (const auto& [name, t] : record.tensors) {
      std::vector<uint8_t> raw(ggml_nbytes(t));
      ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
      std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
      if (t->type == GGML_TYPE_F32) {
        std::copy_n(reinterpret_cast<const float*>(raw.data()), f.size(), f.data());
      } else {
        // Other types, such as quantised ones, are expanded by ggml's own conversion, so the
        // reference works with the values the stored weights really represent.
        ggml_get_type_traits(t->type)->to_float(raw.data(), f.data(), static_cast<int64_t>(f.size()));
      }
      out[name] = Vec(f.begin(), f.end());
    }
    core_gguf_release_buffers(record);
  }
  ggml_backend_free(cpu);
  return out;
}

// Takes the width from the first row, so all rows must be equally long. An empty matrix gives an
// empty one.
Mat transpose(const Mat& m) {
  Mat t(m.empty() ? 0 : m[0].size(), Vec(m.size()));
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = 0; j < m[i].size(); ++j) t[j][i] = m[i][j];
  return t;
}

// The weights hold one run of n_in values per output. The output width follows from the sizes: 32
// weights and rows of 8 values give 4 outputs.
Mat linear(const Mat& x, const Vec& w, const Vec* b) {
  Mat out;
  for (const Vec& row : x) {
    const size_t n_in = row.size(), n_out = w.size() / n_in;
    Vec y(n_out);
    for (size_t o = 0; o < n_out; ++o) {
      double s = b ? (*b)[o] : 0.0;
      for (size_t i = 0; i < n_in; ++i) s += w[o * n_in + i] * row[i];
      y[o] = s;
    }
    out.push_back(std::move(y));
  }
  return out;
}

void add(Mat& x, const Mat& y) {
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t c = 0; c < x[i].size(); ++c) x[i][c] += y[i][c];
}

// Replaces each value by what remains after 8-bit rounding in blocks of 32, a shorter tail forming
// its own block. The arithmetic is in single precision on purpose of matching such rounding step
// by step, and the result is already scaled back.
void round_q8_0(Mat& x) {
  for (Vec& row : x)
    for (size_t b = 0; b < row.size(); b += 32) {
      const size_t end = std::min(row.size(), b + 32);
      float amax = 0.0f;
      for (size_t i = b; i < end; ++i) amax = std::max(amax, std::abs(static_cast<float>(row[i])));
      // The step size passes through half precision, while the inverse below uses the unrounded
      // maximum. With a maximum of 1.27 the step is about 0.01, so 0.504 becomes 50 steps, about
      // 0.5.
      const float d = ggml_fp16_to_fp32(ggml_fp32_to_fp16(amax / 127.0f));
      // An all-zero block would otherwise divide by zero; with an inverse of 0 it stays zero.
      const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
      for (size_t i = b; i < end; ++i)
        row[i] = std::nearbyint(static_cast<float>(row[i]) * id) * static_cast<double>(d);
    }
}

// Uses the population variance (divided by the row's length), with eps added inside the root so
// that a constant row does not divide by zero.
void layer_norm(Mat& x, const Vec& w, const Vec* b, double eps) {
  for (Vec& row : x) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + eps) * w[i] + (b ? (*b)[i] : 0);
  }
}

// A group of 0 normalises the whole row. Otherwise each run of `group` values gets its own scale
// and all runs share the same weights: a row of 16 with group 8 is two heads using one set of 8.
// The row's length must be a multiple of the group.
void rms_norm(Mat& x, const Vec& w, double eps, size_t group) {
  for (Vec& row : x) {
    const size_t g = group ? group : row.size();
    for (size_t from = 0; from < row.size(); from += g) {
      double sq = 0;
      for (size_t i = from; i < from + g; ++i) sq += row[i] * row[i];
      const double scale = 1.0 / std::sqrt(sq / static_cast<double>(g) + eps);
      for (size_t i = from; i < from + g; ++i) row[i] *= scale * w[i - from];
    }
  }
}

double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

double gelu_tanh(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / std::acos(-1.0)) * (x + 0.044715 * x * x * x)));
}
double silu(double x) { return x / (1.0 + std::exp(-x)); }

void apply(Mat& x, double (*f)(double)) {
  for (Vec& row : x)
    for (double& v : row) v = f(v);
}

// Turns pairs of values by an angle that grows with the position and shrinks with the pair's
// index. With n_rot 8, neox pairs (0,4), (1,5) and so on, the other mode (0,1), (2,3). For n_rot
// 4, base 10000 and position 3, the second pair turns by 3 · 0.01 = 0.03. Values past n_rot are
// left alone.
void rope(double* head, int n_rot, int pos, double base, bool neox) {
  const int half = n_rot / 2;
  for (int i = 0; i < half; ++i) {
    const double a = pos * std::pow(base, -2.0 * i / n_rot);
    const int i0 = neox ? i : 2 * i, i1 = neox ? i + half : 2 * i + 1;
    // Both values are read before either is written, as each new value needs both old ones.
    const double x0 = head[i0], x1 = head[i1];
    head[i0] = x0 * std::cos(a) - x1 * std::sin(a);
    head[i1] = x0 * std::sin(a) + x1 * std::cos(a);
  }
}

// Rotates every head of a row in full by the row's own position, so `positions` needs an entry per
// row. The head count comes from the row's width.
void rope_rows(Mat& x, int head_dim, const std::vector<int>& positions, double base, bool neox) {
  for (size_t r = 0; r < x.size(); ++r)
    for (size_t h = 0; h < x[r].size(); h += static_cast<size_t>(head_dim))
      rope(x[r].data() + h, head_dim, positions[r], base, neox);
}

// Computes each query row and head on its own. `allowed` must accept at least one key for every
// query, because the softmax would otherwise divide zero by zero.
Mat attention(const Mat& Q, const Mat& K, const Mat& V, int n_head, int n_kv_head, int head_dim, double scale,
              const std::function<bool(size_t, size_t)>& allowed) {
  const int rep = n_head / n_kv_head;
  Mat out(Q.size(), Vec(static_cast<size_t>(n_head * head_dim), 0.0));
  for (size_t q = 0; q < Q.size(); ++q)
    for (int h = 0; h < n_head; ++h) {
      // Several query heads may share one key and value head: with 8 and 2 heads, rep is 4, so
      // heads 0 to 3 read the first and 4 to 7 the second.
      const size_t qo = static_cast<size_t>(h * head_dim), ko = static_cast<size_t>((h / rep) * head_dim);
      Vec s(K.size(), -INFINITY);
      double mx = -INFINITY;
      for (size_t k = 0; k < K.size(); ++k) {
        if (!allowed(q, k)) continue;
        double d = 0;
        for (int e = 0; e < head_dim; ++e) d += Q[q][qo + e] * K[k][ko + e];
        s[k] = d * scale;
        mx = std::max(mx, s[k]);
      }
      double sum = 0;
      // Subtracting the maximum keeps every exponent at or below 0, so nothing overflows and the
      // sum is at least 1. Refused keys are still minus infinity and get weight 0.
      for (double& v : s) sum += (v = std::isinf(v) ? 0.0 : std::exp(v - mx));
      for (size_t k = 0; k < K.size(); ++k)
        for (int e = 0; e < head_dim; ++e) out[q][qo + e] += s[k] / sum * V[k][ko + e];
    }
  return out;
}

// Takes cross keys and values that are already projected, one matrix per layer, and their number
// sets how many layers run. A trace, if given, receives the normed embeddings and then the rows
// after each self-attention and each cross-attention, but not after the feed-forward: two layers
// append five matrices.
Mat cross_decoder_logits(const std::map<std::string, Vec>& w, const CrossDecoderNames& n,
                         const std::vector<int32_t>& ids, const std::vector<Mat>& cross_k,
                         const std::vector<Mat>& cross_v, int heads, std::vector<Mat>* trace) {
  auto W = [&](const std::string& name) -> const Vec& { return w.at(name); };
  auto keep = [&](const Mat& m) {
    if (trace) trace->push_back(m);
  };
  const Vec& emb = W(n.embed + ".weight");
  const Vec& pos = W(n.positions);
  const size_t d = W(n.embed_norm + ".weight").size(), D = d / static_cast<size_t>(heads);
  Mat x;
  for (size_t i = 0; i < ids.size(); ++i) {
    Vec r(d);
    // Learned positions are added by index, so the table must have at least as many rows as there
    // are ids.
    for (size_t e = 0; e < d; ++e) r[e] = emb[static_cast<size_t>(ids[i]) * d + e] + pos[i * d + e];
    x.push_back(r);
  }
  auto norm = [&](Mat& m, const std::string& name) { layer_norm(m, W(name + ".weight"), &W(name + ".bias"), 1e-5); };
  norm(x, n.embed_norm);
  keep(x);
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  const int hd = static_cast<int>(D);
  for (size_t l = 0; l < cross_k.size(); ++l) {
    const std::string b = n.layer + std::to_string(l) + ".";
    auto lin = [&](const Mat& m, const std::string& name) {
      return linear(m, W(b + name + ".weight"), &W(b + name + ".bias"));
    };
    Mat a = x;
    norm(a, b + n.sa_norm);
    Mat o = attention(lin(a, n.sa_q), lin(a, n.sa_k), lin(a, n.sa_v), heads, heads, hd, scale,
                      [](size_t q, size_t k) { return k <= q; });
    add(x, lin(o, n.sa_out));
    keep(x);
    a = x;
    norm(a, b + n.ca_norm);
    o = attention(lin(a, n.ca_q), cross_k[l], cross_v[l], heads, heads, hd, scale, [](size_t, size_t) { return true; });
    add(x, lin(o, n.ca_out));
    keep(x);
    a = x;
    norm(a, b + n.ff_norm);
    a = lin(a, n.ff_up);
    // The feed-forward activation is ReLU.
    for (Vec& r : a)
      for (double& v : r) v = std::max(0.0, v);
    add(x, lin(a, n.ff_down));
  }
  norm(x, n.final_norm);
  return linear(x, W(n.head + ".weight"), &W(n.head + ".bias"));
}

// Each query sees only its own block of C rows, later ones included. With C = 4 and 6 rows, query
// 5 attends to rows 4 and 5, the last block being cut short.
Mat block_attention(const Mat& Q, const Mat& K, const Mat& V, int n_head, int head_dim, int C, double scale,
                    const Vec* rel, int max_pos) {
  Mat out(Q.size(), Vec(static_cast<size_t>(n_head * head_dim), 0.0));
  for (size_t q = 0; q < Q.size(); ++q) {
    const size_t start = q / static_cast<size_t>(C) * static_cast<size_t>(C);
    const size_t end = std::min(Q.size(), start + static_cast<size_t>(C));
    for (int h = 0; h < n_head; ++h) {
      const auto o = static_cast<size_t>(h * head_dim);
      Vec s(end - start);
      double mx = -INFINITY;
      for (size_t k = start; k < end; ++k) {
        double d = 0;
        for (int e = 0; e < head_dim; ++e) d += Q[q][o + e] * K[k][o + e];
        if (rel) {
          // The relative table is centred on max_pos and shared by all heads: query 1 and key 3
          // with max_pos 10 use row 8. Its product with the query joins the key's before scaling.
          const int row = std::clamp(static_cast<int>(q) - static_cast<int>(k), -C, C) + max_pos;
          for (int e = 0; e < head_dim; ++e) d += Q[q][o + e] * (*rel)[static_cast<size_t>(row * head_dim + e)];
        }
        s[k - start] = d * scale;
        mx = std::max(mx, s[k - start]);
      }
      double sum = 0;
      for (double& v : s) sum += (v = std::exp(v - mx));
      for (size_t k = start; k < end; ++k)
        for (int e = 0; e < head_dim; ++e) out[q][o + e] += s[k - start] / sum * V[k][o + e];
    }
  }
  return out;
}

// Filters each channel with its own k weights, centred on the current row for odd k. With k = 3,
// output t reads rows t - 1 to t + 1, and rows outside the input count as zero.
Mat depthwise_conv_time(const Mat& x, const Vec& w, int k) {
  Mat out(x.size(), Vec(x.empty() ? 0 : x[0].size(), 0.0));
  const int T = static_cast<int>(x.size());
  for (int t = 0; t < T; ++t)
    for (size_t c = 0; c < out[static_cast<size_t>(t)].size(); ++c)
      for (int j = 0; j < k; ++j) {
        const int src = t + j - k / 2;
        if (src >= 0 && src < T)
          out[static_cast<size_t>(t)][c] +=
              w[c * static_cast<size_t>(k) + static_cast<size_t>(j)] * x[static_cast<size_t>(src)][c];
      }
  return out;
}

// Uses the stored mean and variance of each channel, not those of x, so a row's result does not
// depend on the other rows.
void batch_norm(Mat& x, const Vec& gamma, const Vec& beta, const Vec& mean, const Vec& var, double eps) {
  for (Vec& row : x)
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean[c]) / std::sqrt(var[c] + eps) * gamma[c] + beta[c];
}

// The second half of each row passes through a sigmoid and scales the first, so the width halves.
Mat glu(const Mat& x) {
  Mat out;
  for (const Vec& row : x) {
    const size_t h = row.size() / 2;
    Vec y(h);
    for (size_t i = 0; i < h; ++i) y[i] = row[i] / (1.0 + std::exp(-row[h + i]));
    out.push_back(std::move(y));
  }
  return out;
}

// Input and output are flat, ordered by channel, row and column; weights by output, input, kernel
// row and kernel column. The output sizes are written through oh and ow: H = 5 with k = 3, stride
// 2 and pad 1 gives (5 + 2 - 3) / 2 + 1 = 3.
Vec conv2d(const Vec& in, int cin, int H, int W, const Vec& w, const Vec* b, int cout, int k, int stride, int pad,
           int* oh, int* ow) {
  *oh = (H + 2 * pad - k) / stride + 1;
  *ow = (W + 2 * pad - k) / stride + 1;
  Vec out(static_cast<size_t>(cout) * *oh * *ow);
  for (int o = 0; o < cout; ++o)
    for (int y = 0; y < *oh; ++y)
      for (int x = 0; x < *ow; ++x) {
        double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
        for (int i = 0; i < cin; ++i)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
              const int sy = y * stride + ky - pad, sx = x * stride + kx - pad;
              // Leaving out positions beyond the edges has the effect of zero padding.
              if (sy < 0 || sy >= H || sx < 0 || sx >= W) continue;
              s += w[((static_cast<size_t>(o) * cin + i) * k + ky) * k + kx] *
                   in[(static_cast<size_t>(i) * H + sy) * W + sx];
            }
        out[(static_cast<size_t>(o) * *oh + y) * *ow + x] = s;
      }
  return out;
}

// Here a row is a channel and a column a time step, the reverse of linear(). At least one channel
// is required, as the length is read from the first.
Mat conv1d(const Mat& in, const Vec& w, const Vec* b, int cout, int k, int stride, int pad) {
  const int cin = static_cast<int>(in.size()), T = static_cast<int>(in[0].size());
  const int T_out = (T + 2 * pad - k) / stride + 1;
  Mat out(static_cast<size_t>(cout), Vec(static_cast<size_t>(T_out)));
  for (int o = 0; o < cout; ++o)
    for (int t = 0; t < T_out; ++t) {
      double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
      for (int i = 0; i < cin; ++i)
        for (int j = 0; j < k; ++j) {
          const int src = t * stride + j - pad;
          if (src >= 0 && src < T) s += w[(static_cast<size_t>(o) * cin + i) * k + j] * in[i][src];
        }
      out[o][t] = s;
    }
  return out;
}

// Goes from mel values, stored band after band, through two convolutions and the layers to
// projected rows. Positions can come from a table added to the rows, from rotation when n_rot is
// above 0, or from both; an empty n.positions means no table. For 3000 frames the second
// convolution leaves 1500 rows and stacking leaves 375.
Mat whisper_encoder(const std::map<std::string, Vec>& w, const WhisperRefNames& n, const std::vector<float>& mel,
                    int n_mels, int frames, int n_layers, int heads, int head_dim, int n_rot, double rope_base) {
  auto W = [&](const std::string& name) -> const Vec& { return w.at(name); };
  auto B = [&](const std::string& name) -> const Vec* {
    const auto it = w.find(name);
    return it == w.end() ? nullptr : &it->second;
  };
  Mat planes(static_cast<size_t>(n_mels), Vec(static_cast<size_t>(frames)));
  for (int m = 0; m < n_mels; ++m)
    for (int t = 0; t < frames; ++t) planes[m][t] = mel[static_cast<size_t>(m) * frames + t];
  const int D = static_cast<int>(W(n.conv1 + "bias").size());
  Mat h = conv1d(planes, W(n.conv1 + "weight"), B(n.conv1 + "bias"), D, 3, 1, 1);
  for (Vec& r : h)
    for (double& v : r) v = gelu_erf(v);
  h = conv1d(h, W(n.conv2 + "weight"), B(n.conv2 + "bias"), D, 3, 2, 1);
  for (Vec& r : h)
    for (double& v : r) v = gelu_erf(v);
  const size_t T = h[0].size();
  Mat x(T, Vec(static_cast<size_t>(D)));
  for (size_t t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c) x[t][c] = h[c][t] + (n.positions.empty() ? 0.0 : W(n.positions)[t * D + c]);
  std::vector<int> pos(T);
  for (size_t i = 0; i < T; ++i) pos[i] = static_cast<int>(i);
  for (int l = 0; l < n_layers; ++l) {
    const std::string b = n.layer + std::to_string(l) + ".";
    Mat y = x;
    layer_norm(y, W(b + "attn_norm.weight"), B(b + "attn_norm.bias"), 1e-5);
    Mat q = linear(y, W(b + "attn_q.weight"), B(b + "attn_q.bias"));
    Mat k = linear(y, W(b + "attn_k.weight"), nullptr);
    const Mat v = linear(y, W(b + "attn_v.weight"), B(b + "attn_v.bias"));
    // Calls rope() per head, since n_rot may be smaller than head_dim and rope_rows() rotates
    // whole heads.
    if (n_rot > 0) {
      for (size_t i = 0; i < T; ++i)
        for (int hh = 0; hh < heads; ++hh) {
          rope(q[i].data() + hh * head_dim, n_rot, pos[i], rope_base, true);
          rope(k[i].data() + hh * head_dim, n_rot, pos[i], rope_base, true);
        }
    }
    const Mat a =
        attention(q, k, v, heads, heads, head_dim, 1.0 / std::sqrt(head_dim), [](size_t, size_t) { return true; });
    add(x, linear(a, W(b + "attn_out.weight"), B(b + "attn_out.bias")));
    y = x;
    layer_norm(y, W(b + "ffn_norm.weight"), B(b + "ffn_norm.bias"), 1e-5);
    y = linear(y, W(b + n.up + "weight"), B(b + n.up + "bias"));
    apply(y, gelu_erf);
    add(x, linear(y, W(b + n.down + "weight"), B(b + n.down + "bias")));
  }
  layer_norm(x, W(n.norm + "weight"), B(n.norm + "bias"), 1e-5);
  Mat stacked;
  // Joins four consecutive rows into one; up to three leftover rows are dropped, so 10 rows give
  // 2.
  for (size_t i = 0; i + 4 <= T; i += 4) {
    Vec row;
    for (size_t j = 0; j < 4; ++j) row.insert(row.end(), x[i + j].begin(), x[i + j].end());
    stacked.push_back(std::move(row));
  }
  Mat z = linear(stacked, W(n.proj1 + "weight"), B(n.proj1 + "bias"));
  apply(z, gelu_erf);
  return linear(z, W(n.proj2 + "weight"), B(n.proj2 + "bias"));
}

// Runs the layers without the final norm, which decoder_logits() applies. The shape's switches
// select the variant: scales on the embeddings and on each block's output, query and key norms,
// rotation mode, causal or full attention.
Mat decoder_layers(const std::map<std::string, Vec>& w, const Mat& embeds, const DecoderShape& s) {
  auto W = [&](const std::string& n) -> const Vec& { return w.at(n); };
  std::vector<int> positions(embeds.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int>(i);
  Mat x = embeds;
  for (Vec& r : x)
    for (double& v : r) v *= s.embed_scale;
  auto add_scaled = [&](const Mat& y) {
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = 0; j < x[i].size(); ++j) x[i][j] += s.residual_scale * y[i][j];
  };
  const auto hd = static_cast<size_t>(s.head_dim);
  for (int l = 0; l < s.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    Mat h = x;
    rms_norm(h, W(b + "attn_norm.weight"), s.eps);
    auto bias = [&](const std::string& n) -> const Vec* {
      const auto it = w.find(n);
      return it == w.end() ? nullptr : &it->second;
    };
    Mat q = linear(h, W(b + "attn_q.weight"), bias(b + "attn_q.bias"));
    Mat k = linear(h, W(b + "attn_k.weight"), bias(b + "attn_k.bias"));
    const Mat v = linear(h, W(b + "attn_v.weight"), bias(b + "attn_v.bias"));
    // Normalises head by head with shared weights, and before the rotation, so that the norm sees
    // unrotated queries and keys.
    if (s.qk_norms) {
      rms_norm(q, W(b + "attn_q_norm.weight"), s.eps, hd);
      rms_norm(k, W(b + "attn_k_norm.weight"), s.eps, hd);
    }
    rope_rows(q, s.head_dim, positions, s.theta, s.neox);
    rope_rows(k, s.head_dim, positions, s.theta, s.neox);
    const Mat a = attention(q, k, v, s.heads, s.kv_heads, s.head_dim, s.attn_scale,
                            [&](size_t qi, size_t ki) { return !s.causal || ki <= qi; });
    add_scaled(linear(a, W(b + "attn_output.weight")));
    h = x;
    rms_norm(h, W(b + "ffn_norm.weight"), s.eps);
    // Row l holds one factor per column for layer l, the layout delay_scales() returns. It acts on
    // the normed input of the feed-forward only, leaving the running rows as they are.
    if (s.ffn_scales)
      for (Vec& r : h)
        for (size_t j = 0; j < r.size(); ++j) r[j] *= (*s.ffn_scales)[static_cast<size_t>(l)][j];
    Mat g = linear(h, W(b + "ffn_gate.weight"));
    apply(g, silu);
    const Mat up = linear(h, W(b + "ffn_up.weight"));
    for (size_t i = 0; i < g.size(); ++i)
      for (size_t j = 0; j < g[i].size(); ++j) g[i][j] *= up[i][j];
    add_scaled(linear(g, W(b + "ffn_down.weight")));
  }
  return x;
}

Vec decoder_logits(const std::map<std::string, Vec>& w, const Mat& embeds, const DecoderShape& s, double logit_scale) {
  // Only the last position is projected, so `embeds` must have at least one row.
  Mat last = {decoder_layers(w, embeds, s).back()};
  rms_norm(last, w.at("output_norm.weight"), s.eps);
  Vec logits = linear(last, w.at(s.output))[0];
  for (double& v : logits) v *= logit_scale;
  return logits;
}

// Like whisper_encoder() in outline, but with RMS norms, a gated feed-forward, left-only padding
// and attention limited to recent rows.
Mat causal_encoder(const std::map<std::string, Vec>& w, const std::vector<float>& mel, int n_mels, int frames,
                   int n_layers, int heads, int head_dim, double rope_base, int window) {
  auto W = [&](const std::string& name) -> const Vec& { return w.at(name); };
  auto B = [&](const std::string& name) -> const Vec* {
    const auto it = w.find(name);
    return it == w.end() ? nullptr : &it->second;
  };
  // left context only: zeros in front, no padding after
  Mat planes(static_cast<size_t>(n_mels), Vec(static_cast<size_t>(frames + 2), 0.0));
  for (int m = 0; m < n_mels; ++m)
    for (int t = 0; t < frames; ++t) planes[m][t + 2] = mel[static_cast<size_t>(m) * frames + t];
  const int D = static_cast<int>(W("audio.conv.1.bias").size());
  Mat h = conv1d(planes, W("audio.conv.1.weight"), B("audio.conv.1.bias"), D, 3, 1, 0);
  for (Vec& r : h) {
    for (double& v : r) v = gelu_erf(v);
    // One zero in front, for a kernel of 3 and a stride of 2, lets output t read frames 2t - 1 to
    // 2t + 1. The length becomes frames / 2 rounded down: 7 frames give 3 rows.
    r.insert(r.begin(), 0.0);
  }
  h = conv1d(h, W("audio.conv.2.weight"), B("audio.conv.2.bias"), D, 3, 2, 0);
  for (Vec& r : h)
    for (double& v : r) v = gelu_erf(v);
  const size_t T = h[0].size();
  Mat x(T, Vec(static_cast<size_t>(D)));
  for (size_t t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c) x[t][c] = h[c][t];
  std::vector<int> pos(T);
  for (size_t i = 0; i < T; ++i) pos[i] = static_cast<int>(i);
  for (int l = 0; l < n_layers; ++l) {
    const std::string b = "audio.blk." + std::to_string(l) + ".";
    Mat y = x;
    rms_norm(y, W(b + "attn_norm.weight"), 1e-5);
    Mat q = linear(y, W(b + "attn_q.weight"), B(b + "attn_q.bias"));
    Mat k = linear(y, W(b + "attn_k.weight"), nullptr);
    const Mat v = linear(y, W(b + "attn_v.weight"), B(b + "attn_v.bias"));
    rope_rows(q, head_dim, pos, rope_base, true);
    rope_rows(k, head_dim, pos, rope_base, true);
    const Mat a = attention(q, k, v, heads, heads, head_dim, 1.0 / std::sqrt(head_dim), [&](size_t qi, size_t ki) {
      // A row sees itself and the window - 1 rows before it: row 5 with a window of 3 sees 3, 4
      // and 5. The comparison is signed because qi - window is negative for early rows and would
      // wrap around as size_t. The window must be at least 1.
      return ki <= qi && static_cast<int64_t>(ki) > static_cast<int64_t>(qi) - window;
    });
    add(x, linear(a, W(b + "attn_out.weight"), B(b + "attn_out.bias")));
    y = x;
    rms_norm(y, W(b + "ffn_norm.weight"), 1e-5);
    Mat g = linear(y, W(b + "ffn_gate.weight"));
    apply(g, silu);
    const Mat up = linear(y, W(b + "ffn_up.weight"));
    for (size_t i = 0; i < g.size(); ++i)
      for (size_t j = 0; j < g[i].size(); ++j) g[i][j] *= up[i][j];
    add(x, linear(g, W(b + "ffn_down.weight"), B(b + "ffn_down.bias")));
  }
  rms_norm(x, W("audio.ln_post.weight"), 1e-5);
  Mat stacked;
  for (size_t i = 0; i + 4 <= T; i += 4) {
    Vec row;
    for (size_t j = 0; j < 4; ++j) row.insert(row.end(), x[i + j].begin(), x[i + j].end());
    stacked.push_back(std::move(row));
  }
  Mat z = linear(stacked, W("proj1.weight"));
  apply(z, gelu_erf);
  return linear(z, W("proj2.weight"));
}

// Turns a delay into one row of factors per layer, by way of a sinusoidal embedding with cosines
// in the first half and sines in the second. For d = 4 and a delay of 6 the angles are 6 and 0.06.
Mat delay_scales(const std::map<std::string, Vec>& w, int layers, int d, int delay) {
  Vec t(static_cast<size_t>(d));
  const int half = d / 2;
  for (int i = 0; i < half; ++i) {
    const double a = delay * std::pow(10000.0, -static_cast<double>(i) / half);
    t[static_cast<size_t>(i)] = std::cos(a);
    t[static_cast<size_t>(half + i)] = std::sin(a);
  }
  Mat out;
  for (int l = 0; l < layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    Mat g = linear({t}, w.at(b + "ada_norm_down.weight"));
    apply(g, gelu_erf);
    Vec s = linear(g, w.at(b + "ada_norm_up.weight"))[0];
    // The network gives an offset from 1, so an output of zero leaves the feed-forward input
    // unchanged.
    for (double& v : s) v += 1.0;
    out.push_back(std::move(s));
  }
  return out;
}

// The caller must supply at least want.size() floats, as the length of `got` cannot be checked
// here.
double max_abs_diff(const float* got, const Vec& want) {
  double m = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::abs(static_cast<double>(got[i]) - want[i]);
    if (!(d <= m)) m = std::isnan(d) ? INFINITY : d;  // a NaN output must fail every tolerance
  }
  return m;
}

Mat rows_of(const float* data, int rows, int width) {
  Mat m;
  for (int i = 0; i < rows; ++i)
    m.emplace_back(data + static_cast<size_t>(i) * width, data + static_cast<size_t>(i + 1) * width);
  return m;
}

Vec flat(const Mat& m) {
  Vec v;
  for (const Vec& r : m) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// The same seed gives the same values on repeated runs of one build, so a failing test can be
// repeated.
std::vector<float> random_rows(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Walks the rows as one flat sequence. Too few or too many values in `got` give infinity, as does
// a NaN difference, so a wrong shape cannot pass. The divisor is at least 1, which makes the
// result absolute for small references.
double rel_diff(const std::vector<float>& got, const Mat& want) {
  double worst = 0, top = 1;
  size_t i = 0;
  for (const Vec& r : want)
    for (double v : r) {
      if (i >= got.size()) return INFINITY;
      top = std::max(top, std::abs(v));
      const double d = std::abs(got[i++] - v);
      if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
    }
  return i == got.size() ? worst / top : INFINITY;
}

}  // namespace quorle::testing::ref
