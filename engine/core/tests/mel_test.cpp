// The audio front ends against plain double-precision loops: the FFT, both filterbank
// builders, the log-mel spectrogram under each of its options, the filterbank features,
// and the same results from several threads at once.

#include "engine/core/mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Seeded noise plus a slow sine, so a run repeats exactly and the low bins hold a steady tone as
// well. With the default amp the values stay within about 0.8 of zero.
std::vector<float> noise(size_t n, unsigned seed, float amp = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = d(rng) + 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

std::vector<std::complex<double>> dft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> X(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    // The phase repeats every n steps, so j * k is reduced modulo n first and the angle stays
    // within one turn, where it loses no precision: for n = 400 and j = k = 399, 159201 becomes 1.
    for (size_t j = 0; j < n; ++j) s += x[j] * std::polar(1.0, -2.0 * kPi * double(j * k % n) / double(n));
    X[k] = s;
  }
  return X;
}

// Adapts core_fft() to the callback's signature. The const input is copied into a working buffer
// of 4n floats, the output gets 8n, and only the first 2n floats, n pairs of real and imaginary
// parts, go back to the caller.
void engine_fft(const float* in, int n, float* out) {
  std::vector<float> a(4 * static_cast<size_t>(n)), b(8 * static_cast<size_t>(n));
  std::memcpy(a.data(), in, static_cast<size_t>(n) * sizeof(float));
  core_fft(a.data(), n, b.data());
  std::memcpy(out, b.data(), 2 * static_cast<size_t>(n) * sizeof(float));
}

// Records every frame the spectrogram hands to its FFT, and returns a zero spectrum.
thread_local std::vector<std::vector<float>> g_frames;
// The frame is copied, since the pointer is only good for the call. g_frames is per thread, so a
// frame is seen by the test only if the callback runs on the test's own thread.
void recording_fft(const float* in, int n, float* out) {
  g_frames.emplace_back(in, in + n);
  std::fill(out, out + 2 * n, 0.0f);
}

// The power of in[0] in bin 0, so each frame's one mel value is x².
void first_sample_fft(const float* in, int n, float* out) {
  // Clearing everything first leaves the imaginary part of bin 0 at zero, so its power is the
  // square of the real part alone.
  std::fill(out, out + 2 * n, 0.0f);
  out[0] = in[0];
}

TEST(CoreFft, MatchesDirectTransform) {
  // Covers the single point, powers of two, odd lengths and mixed ones such as 100 = 4 * 25 and
  // 400 = 16 * 25.
  for (int n : {1, 2, 3, 5, 6, 8, 25, 100, 400, 512}) {
    SCOPED_TRACE(n);
    const auto x = noise(static_cast<size_t>(n), 7 + n);
    std::vector<float> out(2 * static_cast<size_t>(n));
    engine_fft(x.data(), n, out.data());
    const auto X = dft(std::vector<double>(x.begin(), x.end()));
    // The tolerance follows the largest bin, because rounding error in a small bin comes from the
    // whole signal's size. Starting at 1 keeps it from shrinking to nothing on a weak spectrum,
    // and log2(n + 1) is still 1 at n = 1, where log2(n) would be 0.
    double scale = 1.0;
    for (const auto& c : X) scale = std::max(scale, std::abs(c));
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(out[2 * k], X[k].real(), 2e-6 * scale * std::log2(n + 1.0)) << k;
      EXPECT_NEAR(out[2 * k + 1], X[k].imag(), 2e-6 * scale * std::log2(n + 1.0)) << k;
    }
  }
}

// Triangles on a mel scale, written out in double.
std::vector<double> filterbank_ref(int sr, int n_fft, int n_mels, double fmin, double fmax, bool htk_ln) {
  // Zero and negative both mean half the sample rate, which the cases below use as 0 and -1.
  if (fmax <= 0) fmax = sr / 2.0;
  // The two formulas are nearly one curve, as 2595 / ln 10 is about 1127.
  auto to_mel = [&](double f) { return htk_ln ? 1127.0 * std::log(1 + f / 700) : 2595.0 * std::log10(1 + f / 700); };
  auto to_hz = [&](double m) {
    return htk_ln ? 700.0 * (std::exp(m / 1127.0) - 1) : 700.0 * (std::pow(10.0, m / 2595.0) - 1);
  };
  const int bins = n_fft / 2 + 1;
  std::vector<double> hz(n_mels + 2);
  // n_mels + 2 edges evenly spaced in mel: triangle m starts at edge m, peaks at m + 1 and ends at
  // m + 2, so neighbours overlap by half.
  for (int i = 0; i < n_mels + 2; ++i) hz[i] = to_hz(to_mel(fmin) + i * (to_mel(fmax) - to_mel(fmin)) / (n_mels + 1));
  std::vector<double> w(static_cast<size_t>(n_mels) * bins, 0.0);
  for (int m = 0; m < n_mels; ++m)
    for (int k = 0; k < bins; ++k) {
      const double f = double(k) * sr / n_fft;
      // The slopes are straight in Hz, not in mel, and the peak is 1 with no scaling by area.
      // Outside the triangle one of the two is negative, which the max with 0 turns into no
      // weight.
      const double rise = (f - hz[m]) / (hz[m + 1] - hz[m]), fall = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
      w[m * bins + k] = std::max(0.0, std::min(rise, fall));
    }
  return w;
}

TEST(MelFilterbank, TrianglesOnBothScales) {
  struct Case {
    int sr, n_fft, n_mels;
    float fmin, fmax;
    bool fbank;
  };
  // The last case has bins 250 Hz apart and narrow low triangles: the first ends near 242 Hz,
  // before bin 1, and is 0 at bin 0, so its whole row is zero.
  const Case cases[] = {{16000, 400, 80, 0, 8000, false},
                        {16000, 400, 128, 0, -1, false},
                        {16000, 512, 80, 20, 0, true},
                        {8000, 256, 40, 100, 3800, true},
                        {16000, 64, 16, 0, 8000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_fft << " " << c.n_mels << " fbank=" << c.fbank);
    const int bins = c.n_fft / 2 + 1;
    const auto ref = filterbank_ref(c.sr, c.n_fft, c.n_mels, c.fmin, c.fmax, c.fbank);
    const auto mel = c.fbank ? core_fbank_filterbank(c.sr, c.n_fft, c.n_mels, c.fmin, c.fmax)
                             : core_mel_filterbank(c.sr, c.n_fft, c.n_mels, c.fmin, c.fmax, false);
    ASSERT_EQ(mel.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(mel[i], ref[i], 2e-4) << i;
    if (!c.fbank) {
      // The bin-major layout must be the same weights transposed, hence the exact comparison with
      // no tolerance.
      const auto bin_major = core_mel_filterbank(c.sr, c.n_fft, c.n_mels, c.fmin, c.fmax, true);
      for (int m = 0; m < c.n_mels; ++m)
        for (int k = 0; k < bins; ++k) ASSERT_EQ(bin_major[k * c.n_mels + m], mel[m * bins + k]);
    }
  }
  // fmax -1 means half the sample rate
  EXPECT_EQ(core_mel_filterbank(16000, 400, 80, 0, -1, false), core_mel_filterbank(16000, 400, 80, 0, 8000, false));
}

// Every sample becomes its own frame with one bin and one mel value, log10 with a floor of 1e-10
// and no normalisation, so expected values can be worked out by hand. Tests change single fields
// from here.
core_mel_params tiny_params() {
  core_mel_params p;
  p.n_fft = 1;
  p.hop_length = 1;
  p.win_length = 1;
  p.n_mels = 1;
  p.log_mode = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  p.norm_mode = 3;
  p.mel_major = 0;
  p.center = 0;
  return p;
}

std::vector<std::vector<float>> frames_seen(const std::vector<float>& x, const core_mel_params& p, int* n) {
  g_frames.clear();
  // A window of ones leaves the samples as they are, so the recorded frames show the padding and
  // framing alone.
  const std::vector<float> window(static_cast<size_t>(p.n_fft), 1.0f);
  const std::vector<float> filters(static_cast<size_t>(p.n_fft / 2 + 1) * p.n_mels, 1.0f);
  core_mel_spectrogram(x.data(), static_cast<int>(x.size()), window.data(), p.n_fft, filters.data(), p.n_fft / 2 + 1,
                       recording_fft, p, n);
  return g_frames;
}

TEST(MelSpectrogram, PaddingAndFrameRules) {
  const std::vector<float> x = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    uint8_t center, reflect, drop_last, even;
    int hop;
    std::vector<float> padded;  // the frames read back, joined at the hop
    int frames;
  };
  // Five samples padded by n_fft / 2 = 2 on each side make 9, so (9 - 4) / 1 + 1 = 6 frames.
  // Reflection does not repeat the edge sample: 3, 2 come before 1. Dropping the last frame leaves
  // 5, and the even rule then makes it 4 by starting one hop later, at 2.
  const Case cases[] = {
      {"reflect", 1, 1, 0, 0, 1, {3, 2, 1, 2, 3, 4, 5, 4, 3}, 6},
      {"zeros", 1, 0, 0, 0, 1, {0, 0, 1, 2, 3, 4, 5, 0, 0}, 6},
      {"no centre", 0, 1, 0, 0, 1, {1, 2, 3, 4, 5}, 2},
      {"drop last", 1, 1, 1, 0, 1, {3, 2, 1, 2, 3, 4, 5, 4}, 5},
      {"even of five skips the first", 1, 1, 1, 1, 1, {2, 1, 2, 3, 4, 5, 4}, 4},
      {"even of six keeps all", 1, 1, 0, 1, 1, {3, 2, 1, 2, 3, 4, 5, 4, 3}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_mel_params p = tiny_params();
    p.n_fft = 4;
    p.win_length = 4;
    p.hop_length = c.hop;
    p.center = c.center;
    p.reflect_pad = c.reflect;
    p.drop_last_frame = c.drop_last;
    p.even_frames = c.even;
    int n = -1;
    const auto frames = frames_seen(x, p, &n);
    EXPECT_EQ(n, c.frames);
    ASSERT_EQ(static_cast<int>(frames.size()), c.frames);
    // Takes the first frame whole and one new sample from each later one. This rebuilds the signal
    // only at a hop of 1, which every case uses; a larger hop would need that many samples from
    // each frame.
    std::vector<float> joined = frames[0];
    for (size_t f = 1; f < frames.size(); ++f) joined.push_back(frames[f].back());
    EXPECT_EQ(joined, c.padded);
  }
  // a window shorter than n_fft sits in the middle
  core_mel_params p = tiny_params();
  // The two window values land at offset (6 - 2) / 2 = 2. p.win_length is still 1 here, so the
  // length passed with the window is what counts.
  p.n_fft = 6;
  p.hop_length = 6;
  g_frames.clear();
  const std::vector<float> ones(6, 1.0f), window = {2, 3}, filters(4, 1.0f);
  int n = 0;
  core_mel_spectrogram(ones.data(), 6, window.data(), 2, filters.data(), 4, recording_fft, p, &n);
  ASSERT_EQ(g_frames.size(), 1u);
  EXPECT_EQ(g_frames[0], (std::vector<float>{0, 0, 2, 3, 0, 0}));
  // nothing to frame
  EXPECT_TRUE(core_mel_spectrogram(ones.data(), 0, window.data(), 2, filters.data(), 4, recording_fft, p, &n).empty());
  // The call before produced a frame, so a 0 here shows that the count is written even when there
  // is nothing to return.
  EXPECT_EQ(n, 0);
  // Five samples without centring are one short of n_fft = 6.
  EXPECT_TRUE(core_mel_spectrogram(ones.data(), 5, window.data(), 2, filters.data(), 4, recording_fft, p, &n).empty());
  EXPECT_EQ(n, 0);
}

TEST(MelSpectrogram, ClampNormalisationAndMinimumFrames) {
  // one mel value per frame: log10 of the sample squared
  core_mel_params p = tiny_params();
  const std::vector<float> window = {1}, filters = {1};
  // Values are raised to at least 8 below the maximum G, then mapped by (v + 4) / 4. G is 4 here,
  // so the lower limit is -4, and both -6 and -10 end at 0.
  p.norm_mode = 1;
  const std::vector<float> x = {100, 10, 1e-3f, 0};  // logs 4, 2, -6, -10
  int n = 0;
  auto v = core_mel_spectrogram(x.data(), 4, window.data(), 1, filters.data(), 1, first_sample_fft, p, &n);
  ASSERT_EQ(n, 4);
  EXPECT_FLOAT_EQ(v[0], 2.0f);  // (G + 4) / 4
  EXPECT_FLOAT_EQ(v[1], 1.5f);
  EXPECT_FLOAT_EQ(v[2], 0.0f);  // more than 8 below: (G - 4) / 4
  EXPECT_FLOAT_EQ(v[3], 0.0f);

  p.norm_mode = 2;
  // The limit now hangs on 1.5 instead of the loudest value: 1.5 - 8 = -6.5. So -6 passes
  // unchanged and -10 is raised to -6.5. The 4 above fixed_max is not cut and still gives 2.
  p.fixed_max = 1.5f;
  v = core_mel_spectrogram(x.data(), 4, window.data(), 1, filters.data(), 1, first_sample_fft, p, &n);
  EXPECT_FLOAT_EQ(v[0], 2.0f);
  EXPECT_FLOAT_EQ(v[2], (-6.0f + 4.0f) / 4.0f);
  EXPECT_FLOAT_EQ(v[3], (1.5f - 8.0f + 4.0f) / 4.0f);

  // padding frames hold what the log makes of silence, before normalisation
  p.norm_mode = 3;
  // The 100 samples of 1 give log10(1) = 0, which sets them apart from the 2900 added frames at
  // the floor, log10(1e-10) = -10.
  p.min_frames = 3000;
  const std::vector<float> ones(100, 1.0f);
  v = core_mel_spectrogram(ones.data(), 100, window.data(), 1, filters.data(), 1, first_sample_fft, p, &n);
  ASSERT_EQ(n, 3000);
  ASSERT_EQ(v.size(), 3000u);
  for (int f = 0; f < 100; ++f) ASSERT_EQ(v[f], 0.0f);
  for (int f = 100; f < 3000; ++f) ASSERT_FLOAT_EQ(v[f], -10.0f) << f;
  // Without a log the floor is not applied either, so an added frame holds plain 0.
  p.log_mode = 2;
  v = core_mel_spectrogram(ones.data(), 100, window.data(), 1, filters.data(), 1, first_sample_fft, p, &n);
  EXPECT_EQ(v[2999], 0.0f);
}

// The whole spectrogram in double: pre-emphasis, centring, window, DFT, projection, log,
// minimum frames, normalisation, grouping, layout.
std::vector<double> spectrogram_ref(const std::vector<float>& xs, const std::vector<float>& window,
                                    const std::vector<float>& filters, int n_bins, const core_mel_params& p,
                                    int* n_out) {
  std::vector<double> x(xs.begin(), xs.end());
  // Reads from the untouched xs, so each step sees the original neighbour. The first sample stays
  // as it is, unlike in fbank_ref(), which scales it.
  if (p.preemphasis != 0)
    for (size_t i = x.size() - 1; i >= 1; --i) x[i] = double(xs[i]) - double(p.preemphasis) * double(xs[i - 1]);
  const int n_fft = p.n_fft, pad = p.center ? n_fft / 2 : 0;
  const int n = static_cast<int>(x.size());
  std::vector<double> s;
  // For pad = 2 this gives x[2], x[1], and the right side x[n - 2], x[n - 3]. The clamps keep the
  // index inside a signal shorter than the padding.
  for (int i = 0; i < pad; ++i) s.push_back(p.reflect_pad ? x[std::min(pad - i, n - 1)] : 0.0);
  s.insert(s.end(), x.begin(), x.end());
  for (int i = 0; i < pad; ++i) s.push_back(p.reflect_pad ? x[std::max(n - 2 - i, 0)] : 0.0);
  std::vector<double> win(n_fft, 0.0);
  // A short window is centred among zeros: 48 values in 64 start at index 8.
  for (size_t i = 0; i < window.size(); ++i) win[(n_fft - window.size()) / 2 + i] = window[i];
  // Too short a signal needs its own branch, since integer division rounds towards zero: (63 - 64)
  // / 16 + 1 would count one frame.
  int F = static_cast<int>(s.size()) < n_fft ? 0 : (static_cast<int>(s.size()) - n_fft) / p.hop_length + 1;
  if (p.drop_last_frame && F > 0) --F;
  int skip = 0;
  // Runs after the last frame may have been dropped, so it judges the count that remains. Starting
  // a hop later gives up the first frame and keeps the end of the signal in use.
  if (p.even_frames && F % 2 == 1) {
    --F;
    skip = p.hop_length;
  }
  auto w = [&](int m, int k) {
    return double(p.filters_bin_major ? filters[k * p.n_mels + m] : filters[m * n_bins + k]);
  };
  auto log_of = [&](double v) {
    if (p.log_mode == 2) return v;
    // Floor mode 1 is a lower limit; otherwise the floor is an offset added to every value, loud
    // ones too.
    v = p.floor_mode == 1 ? std::max(double(p.log_floor), v) : v + p.log_floor;
    return p.log_mode == 1 ? std::log10(v) : std::log(v);
  };
  std::vector<std::vector<double>> mel;
  for (int f = 0; f < F; ++f) {
    std::vector<double> fr(n_fft);
    for (int i = 0; i < n_fft; ++i) fr[i] = s[skip + f * p.hop_length + i] * win[i];
    const auto X = dft(fr);
    std::vector<double> row(p.n_mels);
    for (int m = 0; m < p.n_mels; ++m) {
      double acc = 0;
      for (int k = 0; k < n_bins; ++k) {
        const double pw = std::norm(X[k]);
        acc += (p.magnitude == 1 ? std::sqrt(pw) : pw) * w(m, k);
      }
      row[m] = log_of(acc);
    }
    mel.push_back(row);
  }
  // Added before normalisation, so these silent frames count in the maximum, the mean and the
  // deviation below.
  while (p.min_frames >= 1 && static_cast<int>(mel.size()) < p.min_frames)
    mel.push_back(std::vector<double>(p.n_mels, log_of(0.0)));
  F = static_cast<int>(mel.size());
  // Modes 0 and 1 are worked out here and any other leaves the values alone, so a case with the
  // fixed maximum of mode 2 can't be compared with this reference.
  if (p.norm_mode == 1) {
    double g = -1e30;
    for (auto& r : mel)
      for (double v : r) g = std::max(g, v);
    for (auto& r : mel)
      for (double& v : r) v = (std::max(v, g - 8) + 4) / 4;
  } else if (p.norm_mode == 0) {
    for (int m = 0; m < p.n_mels; ++m) {
      double mean = 0, var = 0;
      for (auto& r : mel) mean += r[m];
      mean /= F;
      for (auto& r : mel) var += (r[m] - mean) * (r[m] - mean);
      // The sample deviation, divided by F - 1, or by 1 for a lone frame. The 1e-5 keeps a bin
      // that never changes from dividing by zero.
      const double sd = std::sqrt(var / (F < 2 ? 1 : F - 1));
      for (auto& r : mel) r[m] = (r[m] - mean) / (sd + 1e-5);
    }
  }
  if (!p.mel_major && p.stack_frames > 1) {
    // Frames that do not fill a group are cut, and the count returned is in groups: 140 frames in
    // threes give 46 groups and keep 138 rows. The statistics above were still taken over all 140.
    const int groups = F / p.stack_frames;
    mel.resize(static_cast<size_t>(groups) * p.stack_frames);
    *n_out = groups;
  } else {
    *n_out = F;
  }
  std::vector<double> out;
  // Mel-major lists all frames of one mel bin before the next bin; otherwise each frame's bins
  // stay together.
  if (p.mel_major) {
    for (int m = 0; m < p.n_mels; ++m)
      for (auto& r : mel) out.push_back(r[m]);
  } else {
    for (auto& r : mel) out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TEST(MelSpectrogram, MatchesReferenceUnderEachOption) {
  struct Case {
    const char* name;
    void (*set)(core_mel_params&);
  };
  const Case cases[] = {
      {"log10, clamp to max, mel-major, bin-major filters, double sums",
       [](core_mel_params& p) {
         p.norm_mode = 1;
         p.mel_major = 1;
         p.filters_bin_major = 1;
         // The reference always sums in double and ignores this field, so results with and without
         // it must meet the same tolerance.
         p.double_accumulate = 1;
         p.reflect_pad = 0;
         p.drop_last_frame = 1;
       }},
      {"natural log with offset, per-bin standardisation, magnitude",
       [](core_mel_params& p) {
         p.log_mode = 0;
         p.floor_mode = 0;
         p.log_floor = 1e-6f;
         p.magnitude = 1;
         p.norm_mode = 0;
       }},
      {"no log, no normalisation, pre-emphasis, even frames",
       [](core_mel_params& p) {
         p.log_mode = 2;
         p.norm_mode = 3;
         p.preemphasis = 0.97f;
         p.even_frames = 1;
       }},
      {"stacked groups of three, minimum frames",
       [](core_mel_params& p) {
         p.stack_frames = 3;
         p.min_frames = 140;
         p.norm_mode = 0;
       }},
      {"short window, no centring",
       [](core_mel_params& p) {
         p.center = 0;
         p.norm_mode = 1;
       }},
  };
  // 2000 samples. Centred at n_fft 64 and hop 16 that is (2064 - 64) / 16 + 1 = 126 frames before
  // any are dropped, so the minimum of 140 really does add some.
  const auto x = noise(16000 / 8, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_mel_params p;
    p.n_fft = 64;
    p.hop_length = 16;
    p.win_length = 64;
    p.n_mels = 12;
    p.log_mode = 1;
    p.floor_mode = 1;
    p.log_floor = 1e-10f;
    p.norm_mode = 3;
    p.mel_major = 0;
    p.filters_bin_major = 0;
    p.center = 1;
    p.reflect_pad = 1;
    // Must come before the filters and the bin count, which are built from the fields a case may
    // change.
    c.set(p);
    const int n_bins = p.n_fft / 2 + 1;
    const auto filters = core_mel_filterbank(16000, p.n_fft, p.n_mels, 0, 8000, p.filters_bin_major != 0);
    // The window length depends on the word "short" in the case's name, so renaming a case can
    // change what it tests.
    std::vector<float> window(std::string(c.name).find("short") != std::string::npos ? 48 : 64);
    for (size_t i = 0; i < window.size(); ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * kPi * i / window.size()));
    int n = 0, n_ref = 0;
    const auto got = core_mel_spectrogram(x.data(), static_cast<int>(x.size()), window.data(),
                                          static_cast<int>(window.size()), filters.data(), n_bins, engine_fft, p, &n);
    const auto ref = spectrogram_ref(x, window, filters, n_bins, p, &n_ref);
    EXPECT_EQ(n, n_ref);
    ASSERT_EQ(got.size(), ref.size());
    // Relative for values above 1 and absolute below, so results near zero do not demand
    // impossible precision.
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 2e-4 * std::max(1.0, std::abs(ref[i]))) << i;
  }
}

// Filterbank features in double, with the front end's window and DFT.
std::vector<double> fbank_ref(const std::vector<float>& x, const core_fbank_params& p, int* frames) {
  // Whole milliseconds to samples: 16000 * 25 / 1000 = 400, and a 10 ms shift is 160.
  const int N = p.sample_rate * p.frame_length_ms / 1000, shift = p.sample_rate * p.frame_shift_ms / 1000;
  // The smallest power of two that holds the frame: 400 becomes 512, and 512 stays 512 with no
  // zeros added.
  int n_fft = 1;
  while (n_fft < N) n_fft *= 2;
  *frames = static_cast<int>(x.size()) < N ? 0 : (static_cast<int>(x.size()) - N) / shift + 1;
  const auto w = filterbank_ref(p.sample_rate, n_fft, p.n_mels, p.fmin, p.fmax, true);
  std::vector<double> out;
  for (int t = 0; t < *frames; ++t) {
    std::vector<double> fr(N);
    for (int j = 0; j < N; ++j) fr[j] = double(x[t * shift + j]) * (p.scale_to_int16 ? 32768.0 : 1.0);
    // The order matters: the mean goes first, then pre-emphasis, then the window, and each works
    // on the result of the one before.
    if (p.remove_dc) {
      double mean = 0;
      for (double v : fr) mean += v;
      mean /= N;
      for (double& v : fr) v -= mean;
    }
    if (p.preemphasis > 0) {
      // Runs from the end so that fr[j - 1] is still the unfiltered sample; going forwards would
      // feed each result into the next. The first sample has no neighbour and uses itself, which
      // leaves fr[0] * (1 - preemphasis).
      for (int j = N - 1; j >= 1; --j) fr[j] -= p.preemphasis * fr[j - 1];
      fr[0] -= p.preemphasis * fr[0];
    }
    std::vector<double> padded(n_fft, 0.0);
    // The frame sits at the start with all zeros after it, not centred as in the spectrogram. Both
    // windows divide by N - 1, so they are symmetric with their lowest values at both ends.
    for (int j = 0; j < N; ++j) {
      const double hann = 0.5 - 0.5 * std::cos(2 * kPi * j / (N - 1));
      padded[j] = fr[j] * (p.window_type == 1 ? 0.54 - 0.46 * std::cos(2 * kPi * j / (N - 1)) : std::pow(hann, 0.85));
    }
    const auto X = dft(padded);
    for (int m = 0; m < p.n_mels; ++m) {
      double e = 0;
      for (int k = 0; k <= n_fft / 2; ++k) e += std::norm(X[k]) * w[m * (n_fft / 2 + 1) + k];
      out.push_back(std::log(std::max(double(p.log_floor), e)));
    }
  }
  return out;
}

TEST(Fbank, MatchesReference) {
  struct Case {
    const char* name;
    core_fbank_params p;
  };
  core_fbank_params base;  // the families' settings: 16 kHz, 25 ms / 10 ms, Hamming
  core_fbank_params hann = base;
  hann.window_type = 0;
  hann.remove_dc = 0;
  hann.preemphasis = 0;
  core_fbank_params raw = base;
  raw.scale_to_int16 = 0;
  raw.n_mels = 40;
  raw.frame_length_ms = 32;  // exactly 512 samples
  raw.fmax = 7000;
  const Case cases[] = {{"families' settings", base},
                        {"Hann^0.85, no DC removal or pre-emphasis", hann},
                        {"unscaled, 40 bins, power-of-two frame", raw}};
  const auto x = noise(4000, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0, n_ref = 0;
    const auto got = core_fbank(x.data(), static_cast<int>(x.size()), c.p, &n);
    const auto ref = fbank_ref(x, c.p, &n_ref);
    ASSERT_EQ(n, n_ref);
    ASSERT_EQ(got.size(), ref.size());
    // An absolute tolerance on a natural log, so about 0.1 % of the energy whatever its size.
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-3) << i;
  }
}

TEST(Fbank, FrameCounts) {
  core_fbank_params p;
  const std::vector<float> second(16000, 0.1f);
  struct Case {
    int samples;
    int frames;
  };
  // Counts follow (samples - 400) / 160 + 1, rounded down: 16000 gives 98, 559 is one sample short
  // of a second frame, 560 reaches it, and anything under 400 gives none.
  for (const Case& c : {Case{16000, 98}, Case{400, 1}, Case{399, 0}, Case{0, 0}, Case{559, 1}, Case{560, 2}}) {
    int n = -1;
    const auto v = core_fbank(second.data(), c.samples, p, &n);
    EXPECT_EQ(n, c.frames) << c.samples;
    EXPECT_EQ(v.size(), static_cast<size_t>(c.frames) * p.n_mels) << c.samples;
  }
  // silence sits on the log floor
  const std::vector<float> zeros(800, 0.0f);
  int n = 0;
  for (float v : core_fbank(zeros.data(), 800, p, &n)) ASSERT_FLOAT_EQ(v, std::log(p.log_floor));
  // a zero frame shift would never advance
  p.frame_shift_ms = 0;
  // n was 3 after the 800 zeros, (800 - 400) / 160 + 1, so the 0 checked next has to come from
  // this call.
  EXPECT_TRUE(core_fbank(second.data(), 16000, p, &n).empty());
  EXPECT_EQ(n, 0);
}

// Per-thread caches: alternating configurations on eight threads give exactly what one
// thread gives.
TEST(FrontEnds, SameResultsOnManyThreads) {
  const auto x = noise(16000, 5);
  core_fbank_params a, b;
  // A 20 ms frame is 320 samples, which pads to the same 512-point FFT as the 400 of a, yet needs
  // another window and other filters. Tables kept by FFT size alone would mix the two up.
  b.n_mels = 40;
  b.window_type = 0;
  b.frame_length_ms = 20;
  core_mel_params mp;
  mp.n_fft = 400;
  mp.hop_length = 160;
  mp.n_mels = 80;
  mp.filters_bin_major = 1;
  mp.double_accumulate = 1;
  const auto filters = core_mel_filterbank(16000, 400, 80, 0, 8000, true);
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * kPi * i / 400));
  auto run = [&](int which) {
    int n = 0;
    if (which == 2)
      return core_mel_spectrogram(x.data(), 16000, window.data(), 400, filters.data(), 201, engine_fft, mp, &n);
    return core_fbank(x.data(), 16000, which == 0 ? a : b, &n);
  };
  // Computed on one thread before the others start; from then on it is only read, so it needs no
  // lock.
  const std::vector<float> expected[3] = {run(0), run(1), run(2)};
  std::vector<std::thread> threads;
  // Each thread writes its own element and the counts are read after the joins, so plain ints are
  // enough.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Thread 0 runs 0, 1, 2, 0, 1, 2 and thread 1 starts at 1, so each thread changes
        // configuration at every step and returns to each one once, while its neighbours may be on
        // another.
        const int which = (t + i) % 3;
        if (run(which) != expected[which]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
