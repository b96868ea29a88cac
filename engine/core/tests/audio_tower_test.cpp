// The audio encoder tower on small synthetic models: its mel front end and its encoder
// against double-precision loops over the same weights, the window mask, the same bits on
// 1 to 8 threads, and the load's refusals.

#include "engine/core/audio_tower.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/gguf_loader.h"
#include "testing/audio_tower_model.h"
#include "testing/process_temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;
constexpr double kPi = 3.14159265358979323846;

fs::path temp_dir() { return quorle::testing::process_temp_dir("quorle-tower"); }

// Builds the synthetic model, removes the tensors named in drop, then writes it as a GGUF file.
// The parameters are untouched by drop, so the file still describes a tensor it lacks. Reusing a
// name writes to the same path again, so a context or Weights has to be made before the next write
// under that name.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {}) {
  auto model = qt::audio_tower_model(params);
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error());
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  const fs::path path = temp_dir() / (name + ".gguf");
  auto info = qt::write_gguf(path.string(), *model);
  EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error());
  return path;
}

// Returns what the tower's loader returns, including null on refusal, so callers check it. The
// caller owns the context and ends it with audio_tower_free.
audio_tower_context* load(const fs::path& path, uint32_t threads = 4, int verbosity = 0) {
  audio_tower_params p = audio_tower_default_params();
  p.n_threads = threads;
  p.verbosity = verbosity;
  return audio_tower_load(path.c_str(), &p);
}

// The fixed seed makes a run repeatable: the same seed, size and scale give the same values in a
// given build.
std::vector<float> random_values(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The model's weights as floats, by name without the tensor prefix.
struct Weights {
  std::map<std::string, std::vector<double>> w;
  // Reads the file through the project's loader and widens each tensor to double. The values are
  // copied into w before the buffers and then the backend are released, so a Weights outlives
  // both.
  explicit Weights(const fs::path& path) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    sonus_tensor_map record;
    EXPECT_TRUE(core_gguf_load_weights(path.c_str(), cpu, "test", record));
    for (const auto& [name, t] : record.tensors) {
      std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
      // Copies raw bytes into floats, four per element, so this holds for tensors stored as F32
      // only.
      ggml_backend_tensor_get(t, f.data(), 0, f.size() * sizeof(float));
      // Cuts six characters off the front of every name, so "audio.conv.1.weight" is looked up as
      // "conv.1.weight".
      w[name.substr(std::string("audio.").size())] = std::vector<double>(f.begin(), f.end());
    }
    core_gguf_release_buffers(record);
    ggml_backend_free(cpu);
  }
  // at() throws on an unknown name, so a misspelt or dropped tensor stops the test instead of
  // reading as an empty vector.
  const std::vector<double>& operator[](const std::string& n) const { return w.at(n); }
};

// One set of sizes feeds both the written model and the reference loops, so the two cannot drift
// apart. Keep d even, since the position code splits it into a sine half and a cosine half.
struct Dims {
  int mels = 16, n_fft = 64, hop = 16, layers = 2, d = 16, heads = 2, hd = 8, ff = 32, ch = 4, out = 8, n_window = 50,
      n_window_infer = 800, mode = 0;
  qt::GgufParams params() const {
    return {{"mels", std::to_string(mels)},         {"n_fft", std::to_string(n_fft)},
            {"hop", std::to_string(hop)},           {"layers", std::to_string(layers)},
            {"d_model", std::to_string(d)},         {"heads", std::to_string(heads)},
            {"head_dim", std::to_string(hd)},       {"ff", std::to_string(ff)},
            {"conv", std::to_string(ch)},           {"output", std::to_string(out)},
            {"n_window", std::to_string(n_window)}, {"n_window_infer", std::to_string(n_window_infer)},
            {"window_mode", std::to_string(mode)}};
  }
};

// The exact GELU through erf, not the tanh approximation.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Normalises one token in place. The variance divides by the element count, not count minus one,
// and 1e-5 is added inside the square root, which also keeps a constant vector from dividing by
// zero.
void layer_norm(std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= x.size();
  for (double v : x) var += (v - mean) * (v - mean);
  var /= x.size();
  for (size_t i = 0; i < x.size(); ++i) x[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
}

// The output width comes from the bias length and the input width from x, so a bias is required
// here. Weights are laid out one output after another, each with a full row of inputs.
std::vector<double> linear(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b) {
  const size_t in = x.size(), out = b.size();
  std::vector<double> y(out);
  for (size_t o = 0; o < out; ++o) {
    double s = b[o];
    for (size_t i = 0; i < in; ++i) s += w[o * in + i] * x[i];
    y[o] = s;
  }
  return y;
}

// [channel][row][col] → 3×3, stride 2, padding 1, bias, GELU
std::vector<double> conv(const std::vector<double>& in, int cin, int H, int W, const std::vector<double>& w,
                         const std::vector<double>& b, int cout, int* OH, int* OW) {
  *OH = (H - 1) / 2 + 1;
  *OW = (W - 1) / 2 + 1;
  std::vector<double> out(static_cast<size_t>(cout) * *OH * *OW);
  for (int o = 0; o < cout; ++o)
    for (int y = 0; y < *OH; ++y)
      for (int x = 0; x < *OW; ++x) {
        double s = b[o];
        for (int i = 0; i < cin; ++i)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              // The kernel is centred on (2y, 2x) and is not flipped. At y = 0, ky = 0 the row is
              // -1, which is padding.
              const int r = 2 * y + ky - 1, c = 2 * x + kx - 1;
              // Skipping a position outside the input is the same as reading a zero there.
              if (r < 0 || r >= H || c < 0 || c >= W) continue;
              s += w[((static_cast<size_t>(o) * cin + i) * 3 + ky) * 3 + kx] *
                   in[(static_cast<size_t>(i) * H + r) * W + c];
            }
        out[(static_cast<size_t>(o) * *OH + y) * *OW + x] = gelu(s);
      }
  return out;
}

// The encoder in double, with its own reading of the window rule.
std::vector<double> encode_ref(const Weights& W, const Dims& D, const std::vector<float>& mel, int T, int* n_tokens) {
  // A chunk is d = 2 * n_window frames, and the last one may be partial. Three stride-2
  // convolutions, each rounding up, give ceil(d / 8) tokens: 100 frames go 50, 25, 13. With T =
  // 250 that is C = 3 chunks, t = 13 and N = 39 tokens.
  const int d = 2 * D.n_window, C = (T + d - 1) / d, t = (d - 1) / 8 + 1, N = C * t;
  *n_tokens = N;
  std::vector<std::vector<double>> x;
  // Holds the window number of each real token; -1 stays on tokens that come from padding alone.
  std::vector<int> window(N, -1);
  // Whole chunks per attention window, at least one: 800 / 100 gives 8.
  const int per_window = std::max(1, D.n_window_infer / d);
  int real = 0;
  for (int c = 0; c < C; ++c) {
    // Starts as zeros, so a short last chunk is zero-padded to full width. For T = 250 the third
    // chunk has 50 frames of data and 50 of zeros.
    std::vector<double> block(static_cast<size_t>(D.mels) * d, 0.0);
    for (int m = 0; m < D.mels; ++m)
      for (int j = 0; j < d && c * d + j < T; ++j) block[m * d + j] = mel[static_cast<size_t>(m) * T + c * d + j];
    int H = D.mels, Wd = d, OH, OW;
    auto y = conv(block, 1, H, Wd, W["conv.1.weight"], W["conv.1.bias"], D.ch, &OH, &OW);
    H = OH, Wd = OW;
    y = conv(y, D.ch, H, Wd, W["conv.2.weight"], W["conv.2.bias"], D.ch, &OH, &OW);
    H = OH, Wd = OW;
    y = conv(y, D.ch, H, Wd, W["conv.3.weight"], W["conv.3.bias"], D.ch, &OH, &OW);
    EXPECT_EQ(OW, t);
    // Token j is column j of the convolution output, flattened with the channel outermost and the
    // frequency row innermost. That order must match the one conv_out's weights expect.
    for (int j = 0; j < t; ++j) {
      std::vector<double> feat(static_cast<size_t>(D.ch) * OH);
      for (int ci = 0; ci < D.ch; ++ci)
        for (int f = 0; f < OH; ++f) feat[ci * OH + f] = y[(static_cast<size_t>(ci) * OH + f) * OW + j];
      auto e = linear(feat, W["conv_out.weight"], W["conv_out.bias"]);
      const int h = D.d / 2;
      for (int i = 0; i < h; ++i) {
        // Frequencies fall geometrically from 1 at i = 0 to 1/10000 at i = h - 1, so h must be
        // above 1. The position is j, the index within the chunk, so positions restart at 0 in
        // every chunk.
        const double inv = std::exp(-i * std::log(10000.0) / (h - 1));
        e[i] += std::sin(j * inv);
        e[h + i] += std::cos(j * inv);
      }
      x.push_back(e);
    }
    // Tokens backed by at least one real frame at the stride of 8: a last chunk of 50 frames gives
    // 49 / 8 + 1 = 7, a full one 13.
    const int real_here = (std::min(T - c * d, d) - 1) / 8 + 1;
    // Windows are filled by counting real tokens, t * per_window to a window. With 13 tokens and 8
    // chunks that is 104, so tokens 0 to 103 share window 0.
    for (int j = 0; j < real_here; ++j) window[c * t + j] = real++ / (t * per_window);
  }
  // In mode 1 a real token sees its own window only, and never padding, whose -1 matches no real
  // window. A padding token sees everything. Other modes restrict nothing.
  auto allowed = [&](int i, int j) { return D.mode != 1 || window[i] < 0 || window[i] == window[j]; };
  for (int l = 0; l < D.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    // Queries, keys and values are computed for all tokens before any x[i] changes. Merging this
    // loop with the next would let later tokens attend to already updated earlier ones.
    std::vector<std::vector<double>> q(N), k(N), v(N);
    for (int i = 0; i < N; ++i) {
      auto y = x[i];
      layer_norm(y, W[b + "attn_norm.weight"], W[b + "attn_norm.bias"]);
      q[i] = linear(y, W[b + "attn_q.weight"], W[b + "attn_q.bias"]);
      k[i] = linear(y, W[b + "attn_k.weight"], W[b + "attn_k.bias"]);
      v[i] = linear(y, W[b + "attn_v.weight"], W[b + "attn_v.bias"]);
    }
    for (int i = 0; i < N; ++i) {
      std::vector<double> merged(static_cast<size_t>(D.heads) * D.hd, 0.0);
      for (int h = 0; h < D.heads; ++h) {
        // Tokens that are not allowed keep minus infinity, which exp turns into a weight of
        // exactly 0.
        std::vector<double> s(N, -std::numeric_limits<double>::infinity());
        double top = -1e300;
        for (int j = 0; j < N; ++j) {
          if (!allowed(i, j)) continue;
          double dot = 0;
          for (int e = 0; e < D.hd; ++e) dot += q[i][h * D.hd + e] * k[j][h * D.hd + e];
          s[j] = dot / std::sqrt(double(D.hd));
          top = std::max(top, s[j]);
        }
        double sum = 0;
        // Subtracting the top score leaves the softmax unchanged and keeps exp from overflowing.
        // Every token may see itself, so top is always a real score and the sum is at least 1.
        for (double& e : s) sum += (e = std::exp(e - top));
        for (int j = 0; j < N; ++j)
          for (int e = 0; e < D.hd; ++e) merged[h * D.hd + e] += s[j] / sum * v[j][h * D.hd + e];
      }
      const auto o = linear(merged, W[b + "attn_out.weight"], W[b + "attn_out.bias"]);
      // Adds to the state from before the norm, since y was a copy; the feed-forward half below
      // does the same.
      for (int e = 0; e < D.d; ++e) x[i][e] += o[e];
    }
    // This half works on each token alone, so updating x in place is harmless.
    for (int i = 0; i < N; ++i) {
      auto y = x[i];
      layer_norm(y, W[b + "ffn_norm.weight"], W[b + "ffn_norm.bias"]);
      auto u = linear(y, W[b + "ffn_up.weight"], W[b + "ffn_up.bias"]);
      for (double& e : u) e = gelu(e);
      const auto dn = linear(u, W[b + "ffn_down.weight"], W[b + "ffn_down.bias"]);
      for (int e = 0; e < D.d; ++e) x[i][e] += dn[e];
    }
  }
  std::vector<double> out;
  for (int i = 0; i < N; ++i) {
    auto y = x[i];
    layer_norm(y, W["ln_post.weight"], W["ln_post.bias"]);
    y = linear(y, W["proj1.weight"], W["proj1.bias"]);
    for (double& e : y) e = gelu(e);
    y = linear(y, W["proj2.weight"], W["proj2.bias"]);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// The tolerance scales with the largest reference magnitude, but never drops below tol itself: a
// peak of 3 with tol 1e-4 allows 3e-4. Lengths are not compared, so check the dimensions first;
// got must hold ref.size() values. A failed ASSERT leaves only this helper, and the caller goes on
// to free its buffers.
void expect_close(const float* got, const std::vector<double>& ref, double tol) {
  double scale = 1.0;
  for (double r : ref) scale = std::max(scale, std::abs(r));
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], tol * scale) << i;
}

TEST(AudioTower, MelMatchesReference) {
  const Dims D;
  const fs::path path = write_model("mel", D.params());
  audio_tower_context* ctx = load(path);
  ASSERT_NE(ctx, nullptr);
  const Weights W(path);
  std::vector<float> audio = random_values(8000, 4, 0.3f);
  // A steady tone over the noise gives the spectrum a peak: 0.3 radians per sample falls near bin
  // 3 of 64 (0.3 * 64 / 2π ≈ 3.06).
  for (size_t i = 0; i < audio.size(); ++i) audio[i] += 0.5f * std::sin(0.3f * static_cast<float>(i));
  int n_mels = 0, n_frames = 0;
  float* mel = audio_tower_mel(ctx, audio.data(), static_cast<int>(audio.size()), &n_mels, &n_frames);
  ASSERT_NE(mel, nullptr);
  EXPECT_EQ(n_mels, D.mels);

  // zero-padded centring, window, DFT, power, projection, log10, last frame dropped, clamp
  const int pad = D.n_fft / 2, bins = D.n_fft / 2 + 1;
  std::vector<double> s(audio.size() + 2 * static_cast<size_t>(pad), 0.0);
  std::copy(audio.begin(), audio.end(), s.begin() + pad);
  // The + 1 counts the first frame and the - 1 drops the last. 8000 samples padded to 8064 give
  // 8000 / 16 = 500 frames.
  const int F = (static_cast<int>(s.size()) - D.n_fft) / D.hop + 1 - 1;
  ASSERT_EQ(n_frames, F);
  std::vector<double> ref(static_cast<size_t>(D.mels) * F);
  double top = -1e30;
  for (int f = 0; f < F; ++f) {
    std::vector<double> power(bins);
    // A direct DFT, slow but independent of any FFT. The input is real, so bins 0 to n_fft / 2
    // carry the whole spectrum.
    for (int k = 0; k < bins; ++k) {
      std::complex<double> acc = 0;
      for (int j = 0; j < D.n_fft; ++j)
        acc += s[f * D.hop + j] * W["mel_window"][j] * std::polar(1.0, -2 * kPi * j * k / D.n_fft);
      power[k] = std::norm(acc);
    }
    for (int m = 0; m < D.mels; ++m) {
      double e = 0;
      // The filter table is indexed by bin first, with the mel index varying fastest, while ref is
      // indexed by mel first.
      for (int k = 0; k < bins; ++k) e += power[k] * W["mel_filters"][k * D.mels + m];
      // The 1e-10 floor keeps silence from giving log10(0).
      ref[m * F + f] = std::log10(std::max(1e-10, e));
      top = std::max(top, ref[m * F + f]);
    }
  }
  // This needs a second pass, because top is the maximum over all frames and bands. If top were 2,
  // values would be raised to at least -6 and mapped into -0.5 to 1.5.
  for (double& v : ref) v = (std::max(v, top - 8) + 4) / 4;
  expect_close(mel, ref, 1e-4);
  std::free(mel);
  audio_tower_free(ctx);
}

TEST(AudioTower, EncodeMatchesReference) {
  struct Case {
    const char* name;
    int mode, n_window_infer, frames;
  };
  // Chunks hold 100 frames, so the frame counts pick the shapes: 250 is three chunks with the last
  // half full, 37 is a single chunk, 950 is ten with the last half full, and 6000 is sixty full
  // ones, or 780 tokens.
  const Case cases[] = {{"all tokens see all", 0, 800, 250},
                        {"one window of eight chunks, padding masked", 1, 800, 250},
                        {"a window per chunk", 1, 100, 230},
                        {"one partial chunk", 0, 800, 37},
                        {"ten chunks, the convolutions' last group short and partial", 0, 800, 950},
                        {"sixty chunks: the convolutions' groups within the graph's budget", 0, 800, 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dims D;
    D.mode = c.mode;
    D.n_window_infer = c.n_window_infer;
    const fs::path path = write_model("encode", D.params());
    audio_tower_context* ctx = load(path);
    ASSERT_NE(ctx, nullptr);
    const Weights W(path);
    const auto mel = random_values(static_cast<size_t>(D.mels) * c.frames, 9, 1.0f);
    int n_tokens = 0, dim = 0, n_ref = 0;
    float* out = audio_tower_encode(ctx, mel.data(), D.mels, c.frames, &n_tokens, &dim);
    ASSERT_NE(out, nullptr);
    const auto ref = encode_ref(W, D, mel, c.frames, &n_ref);
    EXPECT_EQ(n_tokens, n_ref);
    EXPECT_EQ(dim, D.out);
    expect_close(out, ref, 1e-4);
    // The returned buffer belongs to the caller and is released with free, separately from the
    // context.
    std::free(out);
    audio_tower_free(ctx);
  }
}

TEST(AudioTower, WindowMask) {
  // Holds negative infinity despite its name: 0 in the mask means visible, this means hidden.
  const float inf = -std::numeric_limits<float>::infinity();
  int N = 0;
  // 250 frames in chunks of 100: 13 tokens each, 39 in all; the last chunk has 7 real ones
  auto mask = audio_tower_attention_mask(250, 50, 800, 1, &N);
  ASSERT_EQ(N, 39);
  // Two full chunks give tokens 0 to 25, the 50 remaining frames give 7 more, so 33 to 38 are
  // padding.
  auto padding = [](int i) { return i >= 26 + 7; };
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      // Padding rows are all zero rather than all minus infinity, as a softmax over a fully hidden
      // row would yield NaN.
      const float want = padding(i) ? 0.0f : (padding(j) ? inf : 0.0f);
      ASSERT_EQ(mask[i * N + j], want) << i << " " << j;
    }
  // one chunk per window: real tokens see their own chunk only
  mask = audio_tower_attention_mask(250, 50, 100, 1, &N);
  // Stops at 26 to compare the two full chunks only.
  for (int i = 0; i < 26; ++i)
    for (int j = 0; j < 26; ++j) ASSERT_EQ(mask[i * N + j], i / 13 == j / 13 ? 0.0f : inf) << i << " " << j;
  // any other mode masks nothing
  mask = audio_tower_attention_mask(250, 50, 800, 0, &N);
  EXPECT_EQ(N, 39);
  for (float v : mask) ASSERT_EQ(v, 0.0f);
  // No frames means no tokens: the mask is empty and N is overwritten with 0.
  EXPECT_TRUE(audio_tower_attention_mask(0, 50, 800, 1, &N).empty());
  EXPECT_EQ(N, 0);
}

// At the real model's sizes (480 channels, 896 wide, a 3584 feed-forward), whose
// convolutions and feed-forward products go to OpenBLAS: its pieces must not follow the
// thread count.
TEST(AudioTower, SameBitsOnOneToEightThreads) {
  Dims D;
  D.layers = 1;
  D.d = 896;
  D.heads = 14;
  D.hd = 64;
  D.ff = 3584;
  D.ch = 480;
  D.mels = 128;
  D.mode = 1;
  const fs::path path = write_model("threads", D.params());
  // 300 frames make three full chunks, so no token is padding.
  const auto mel = random_values(static_cast<size_t>(D.mels) * 300, 12, 1.0f);
  std::vector<float> first;
  // Each thread count gets its own context on the same file and input. The single-threaded run
  // comes first and becomes the reference for the others.
  for (uint32_t threads : {1u, 2u, 3u, 4u, 8u}) {
    audio_tower_context* ctx = load(path, threads);
    ASSERT_NE(ctx, nullptr);
    int n = 0, dim = 0;
    float* out = audio_tower_encode(ctx, mel.data(), D.mels, 300, &n, &dim);
    ASSERT_NE(out, nullptr);
    std::vector<float> v(out, out + static_cast<size_t>(n) * dim);
    std::free(out);
    audio_tower_free(ctx);
    // The later runs are compared with exact equality and no tolerance, so a difference in the
    // last bit of one value fails.
    if (first.empty())
      first = v;
    else
      EXPECT_EQ(v, first) << threads << " threads";
  }
}

TEST(AudioTower, LoadCases) {
  struct Case {
    const char* name;
    qt::GgufParams extra;
    std::vector<std::string> drop;
    bool loads;
    std::string line;  // expected on stderr ("" for none)
  };
  // Each line is matched against everything the load prints, so an empty one also asserts silence.
  // The position cases sit on both sides of the limit: 13 tokens per chunk are refused at 12 and
  // accepted at 13.
  const Case cases[] = {
      {"tower keys under qwen3asr.audio., features under qwen3asr.",
       {{"keys", "qwen3asr"}, {"output", "12"}},
       {},
       true,
       ""},
      {"chunk longer than the positions",
       {{"max_pos", "12"}},
       {},
       false,
       "audio_tower: n_window=50 gives 13 tokens per chunk, more than max_source_pos=12\n"},
      {"chunk exactly as long as the positions", {{"max_pos", "13"}}, {}, true, ""},
      {"no window",
       {{"n_window", "0"}},
       {},
       false,
       "audio_tower: n_window=0 gives 0 tokens per chunk, more than max_source_pos=64\n"},
      {"missing projection",
       {},
       {"audio.proj2.weight"},
       false,
       "audio_tower: required tensor 'audio.proj2.weight' missing\n"},
      {"missing layer weight",
       {},
       {"audio.blk.1.ffn_up.weight"},
       false,
       "audio_tower: required tensor 'audio.blk.1.ffn_up.weight' missing\n"},
      {"missing bias only logs",
       {},
       {"audio.conv.1.bias"},
       true,
       "audio_tower: required tensor 'audio.conv.1.bias' missing\n"},
      {"optional bias", {}, {"audio.conv_out.bias"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dims D;
    auto params = D.params();
    // Overrides a size from Dims or adds a key that it does not set.
    for (const auto& [k, v] : c.extra) params[k] = v;
    const fs::path path = write_model("load", params, c.drop);
    testing::internal::CaptureStderr();
    audio_tower_context* ctx = load(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads);
    EXPECT_EQ(err, c.line);
    if (ctx) {
      // A model that loads must also encode, even with a bias missing. 120 frames make two chunks,
      // hence 2 * 13 = 26 tokens.
      const auto mel = random_values(static_cast<size_t>(D.mels) * 120, 3, 1.0f);
      int n = 0, dim = 0;
      float* out = audio_tower_encode(ctx, mel.data(), D.mels, 120, &n, &dim);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(n, 26);
      EXPECT_EQ(dim, c.extra.count("output") ? 12 : D.out);
      std::free(out);
    }
    // Runs for refused loads too, as freeing null is allowed.
    audio_tower_free(ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(temp_dir() / "absent.gguf"), nullptr);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("audio_tower: cannot open " + (temp_dir() / "absent.gguf").string()),
      std::string::npos);
  EXPECT_EQ(audio_tower_load(nullptr, nullptr), nullptr);
}

TEST(AudioTower, ReportAndRefusals) {
  const Dims D;
  audio_tower_context* ctx = nullptr;
  testing::internal::CaptureStderr();
  // Verbosity 1 turns on the report line, which the cases above, at 0, expect not to see. The
  // model is written inside the capture as well, so the writer must print nothing.
  ctx = load(write_model("report", D.params()), 2, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio_tower: loaded dialect=qwen_omni d_model=16 layers=2 heads=2 head_dim=8 output_dim=8 n_mels=16 "
            "n_window=50\n");
  ASSERT_NE(ctx, nullptr);
  // 16 * 50 = 800 values also cover the 20 * 40 claimed below, so the call with the wrong band
  // count still describes memory that exists.
  const auto mel = random_values(static_cast<size_t>(D.mels) * 50, 3, 1.0f);
  int n = -1, dim = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio_tower_encode(ctx, mel.data(), 20, 40, &n, &dim), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio_tower: mel mismatch (20 vs 16)\n");
  EXPECT_EQ(audio_tower_encode(ctx, nullptr, D.mels, 40, &n, &dim), nullptr);
  // Gives the next call a valid pointer, so the refusal comes from the zero sample count.
  const float one = 0.5f;
  EXPECT_EQ(audio_tower_mel(ctx, &one, 0, &n, &dim), nullptr);
  audio_tower_free(ctx);

  // a model without its mel tables loads, but cannot make features
  ctx = load(write_model("nomel", {{"mel", "0"}}));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio(4000, 0.1f);
  // The audio is long enough for many frames, so the absent tables are what makes this call return
  // null.
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio_tower_mel(ctx, audio.data(), 4000, &n, &dim), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio_tower: GGUF missing mel_filters / mel_window — regenerate the GGUF with the converter that bakes "
            "them in\n");
  audio_tower_free(ctx);
  audio_tower_free(nullptr);
}

}  // namespace
