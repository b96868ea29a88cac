#include "engine/core/mel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The non-zero span [lo, hi) of each filter row, so the projection skips the zeros. Adding
// a zero product leaves a float sum unchanged, so the result is the same as the full sum.
struct Span {
  int lo = 0, hi = 0;
};

std::vector<Span> filter_spans(const float* filters, int n_mels, int n_bins, bool bin_major) {
  std::vector<Span> spans(static_cast<size_t>(n_mels));
  for (int m = 0; m < n_mels; ++m) {
    int lo = n_bins, hi = 0;
    for (int k = 0; k < n_bins; ++k) {
      const float w =
          bin_major ? filters[static_cast<size_t>(k) * n_mels + m] : filters[static_cast<size_t>(m) * n_bins + k];
      if (w != 0.0f) {
        lo = std::min(lo, k);
        hi = k + 1;
      }
    }
    spans[m] = lo < hi ? Span{lo, hi} : Span{0, 0};
  }
  return spans;
}

// Triangular filters shared by the two builders; `strict` selects the filterbank front
// end's open edges (lower < f <= centre rising, centre < f < upper falling).
template <class ToMel, class ToHz>
std::vector<float> triangles(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, bool bin_major,
                             bool strict, ToMel to_mel, ToHz to_hz) {
  if (n_fft <= 0 || n_mels <= 0) return {};
  if (fmax <= 0.0f) fmax = static_cast<float>(sample_rate) / 2.0f;
  const int n_bins = n_fft / 2 + 1;
  const float mel_lo = to_mel(fmin), mel_hi = to_mel(fmax);
  std::vector<float> hz(static_cast<size_t>(n_mels) + 2);
  for (int i = 0; i < n_mels + 2; ++i)
    hz[i] = to_hz(mel_lo + static_cast<float>(i) * (mel_hi - mel_lo) / static_cast<float>(n_mels + 1));
  std::vector<float> out(static_cast<size_t>(n_mels) * n_bins, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    const float lower = hz[m], centre = hz[m + 1], upper = hz[m + 2];
    for (int k = 0; k < n_bins; ++k) {
      const float f = static_cast<float>(k) * static_cast<float>(sample_rate) / static_cast<float>(n_fft);
      float w = 0.0f;
      if (strict) {
        if (lower < f && f <= centre)
          w = (f - lower) / (centre - lower);
        else if (centre < f && f < upper)
          w = (upper - f) / (upper - centre);
      } else {
        if (lower <= f && f <= centre && lower < centre)
          w = (f - lower) / (centre - lower);
        else if (centre <= f && f <= upper && centre < upper)
          w = (upper - f) / (upper - centre);
      }
      if (w < 0.0f) w = 0.0f;
      out[bin_major ? static_cast<size_t>(k) * n_mels + m : static_cast<size_t>(m) * n_bins + k] = w;
    }
  }
  return out;
}

// --- the generic FFT ---

// cos/sin of -2π·m/n for m < n, one table per size and thread.
const std::vector<float>& twiddles(int n) {
  thread_local std::unordered_map<int, std::vector<float>> cache;
  auto& t = cache[n];
  if (t.empty()) {
    t.resize(2 * static_cast<size_t>(n));
    for (int m = 0; m < n; ++m) {
      const double a = -2.0 * kPi * m / n;
      t[2 * m] = static_cast<float>(std::cos(a));
      t[2 * m + 1] = static_cast<float>(std::sin(a));
    }
  }
  return t;
}

void fft_rec(float* in, int n, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  const std::vector<float>& tw = twiddles(n);
  if (n % 2 == 1) {
    // The samples are real, so X_(n-k) is the conjugate of X_k: only half is summed.
    for (int k = 0; k <= n / 2; ++k) {
      float re = 0.0f, im = 0.0f;
      int m = 0;  // j·k mod n
      for (int j = 0; j < n; ++j) {
        re += in[j] * tw[2 * m];
        im += in[j] * tw[2 * m + 1];
        m += k;
        if (m >= n) m -= n;
      }
      out[2 * k] = re;
      out[2 * k + 1] = im;
      if (k > 0) {
        out[2 * (n - k)] = re;
        out[2 * (n - k) + 1] = -im;
      }
    }
    return;
  }
  // Halves go to scratch past the samples; each sub-transform gets 4·(n/2) input floats
  // and 8·(n/2) output floats, which fit in the caller's 4n and 8n.
  const int h = n / 2;
  float* sub_in = in + n;
  float* even = out + 2 * n;     // h complex values
  float* odd_out = out + 3 * n;  // h complex values, then its own scratch
  for (int j = 0; j < h; ++j) sub_in[j] = in[2 * j];
  fft_rec(sub_in, h, even);
  for (int j = 0; j < h; ++j) sub_in[j] = in[2 * j + 1];
  fft_rec(sub_in, h, odd_out);
  for (int k = 0; k < h; ++k) {
    const float wr = tw[2 * k], wi = tw[2 * k + 1];
    const float or_ = odd_out[2 * k], oi = odd_out[2 * k + 1];
    const float tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
    const float er = even[2 * k], ei = even[2 * k + 1];
    out[2 * k] = er + tr;
    out[2 * k + 1] = ei + ti;
    out[2 * (k + h)] = er - tr;
    out[2 * (k + h) + 1] = ei - ti;
  }
}

// --- the filterbank front end's per-thread caches ---

struct FbankCache {
  int sample_rate = -1, n_mels = -1, n_fft = -1;
  float fmin = 0, fmax = 0;
  std::vector<float> filters;
  std::vector<Span> spans;
  uint32_t window_type = 0;
  int window_n = -1;
  std::vector<float> window;
  // the radix-2 plan of one FFT size: bit reversal and each stage's twiddles
  int plan_n = -1;
  std::vector<int> bitrev;
  std::vector<float> stage_twiddles;
  // frame scratch
  std::vector<float> frame, re, im, power;
};

FbankCache& fbank_cache() {
  thread_local FbankCache c;
  return c;
}

void fbank_plan(FbankCache& c, int n) {
  if (c.plan_n == n) return;
  c.plan_n = n;
  c.bitrev.assign(static_cast<size_t>(n), 0);
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int i = 0; i < n; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    c.bitrev[i] = r;
  }
  // Each stage's twiddles advance from 1 by complex multiplication with e^(-2πi/len),
  // exactly as the butterfly loop would; kept once per size instead of per block.
  c.stage_twiddles.clear();
  for (int len = 2; len <= n; len <<= 1) {
    const double a = -2.0 * kPi / len;
    const float wr = static_cast<float>(std::cos(a)), wi = static_cast<float>(std::sin(a));
    float cr = 1.0f, ci = 0.0f;
    for (int j = 0; j < len / 2; ++j) {
      c.stage_twiddles.push_back(cr);
      c.stage_twiddles.push_back(ci);
      const float nr = cr * wr - ci * wi;
      ci = cr * wi + ci * wr;
      cr = nr;
    }
  }
}

void fbank_fft(const FbankCache& c, float* re, float* im, int n) {
  for (int i = 0; i < n; ++i) {
    const int j = c.bitrev[i];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const float* tw = c.stage_twiddles.data();
  for (int len = 2; len <= n; len <<= 1) {
    const int half = len / 2;
    for (int i = 0; i < n; i += len) {
      for (int j = 0; j < half; ++j) {
        const float wr = tw[2 * j], wi = tw[2 * j + 1];
        const int a = i + j, b = i + j + half;
        const float vr = re[b] * wr - im[b] * wi;
        const float vi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - vr;
        im[b] = im[a] - vi;
        re[a] += vr;
        im[a] += vi;
      }
    }
    tw += 2 * half;
  }
}

}  // namespace

std::vector<float> core_mel_filterbank(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, bool bin_major) {
  return triangles(
      sample_rate, n_fft, n_mels, fmin, fmax, bin_major, false,
      [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); },
      [](float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); });
}

std::vector<float> core_fbank_filterbank(int sample_rate, int n_fft, int n_mels, float fmin, float fmax) {
  return triangles(
      sample_rate, n_fft, n_mels, fmin, fmax, false, true,
      [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); },
      [](float m) { return 700.0f * (std::exp(m / 1127.0f) - 1.0f); });
}

void core_fft(float* in, int n, float* out) {
  if (n <= 0) return;
  fft_rec(in, n, out);
}

void core_fft_scratch(const float* in, int n, float* out) {
  if (n <= 0) return;
  thread_local std::vector<float> in_scratch, out_scratch;
  const auto size = static_cast<size_t>(n);
  if (in_scratch.size() < 4 * size) in_scratch.resize(4 * size);
  if (out_scratch.size() < 8 * size) out_scratch.resize(8 * size);
  std::memcpy(in_scratch.data(), in, size * sizeof(float));
  core_fft(in_scratch.data(), n, out_scratch.data());
  std::memcpy(out, out_scratch.data(), 2 * size * sizeof(float));
}

std::vector<float> core_mel_spectrogram(const float* samples, int n_samples, const float* window, int window_length,
                                        const float* filters, int n_bins, core_fft_fn fft, const core_mel_params& p,
                                        int* n_frames) {
  if (n_frames) *n_frames = 0;
  const int n_fft = p.n_fft, hop = p.hop_length, n_mels = p.n_mels;
  if (samples == nullptr || n_samples <= 0 || n_fft <= 0 || hop <= 0 || n_mels <= 0 || n_bins <= 0 || n_bins > n_fft ||
      window == nullptr || window_length <= 0 || window_length > n_fft || filters == nullptr || fft == nullptr)
    return {};

  // 1-2: pre-emphasis and centre extension into one padded signal
  const int pad = p.center ? n_fft / 2 : 0;
  const size_t n = static_cast<size_t>(n_samples);
  std::vector<float> sig(n + 2 * static_cast<size_t>(pad), 0.0f);
  float* x = sig.data() + pad;
  if (p.preemphasis != 0.0f) {
    x[0] = samples[0];
    for (size_t i = 1; i < n; ++i) x[i] = samples[i] - p.preemphasis * samples[i - 1];
  } else {
    std::memcpy(x, samples, n * sizeof(float));
  }
  if (pad > 0 && p.reflect_pad) {
    const long last = static_cast<long>(n) - 1;
    for (int i = 0; i < pad; ++i) {
      const long before = std::min<long>(pad - i, last);
      const long after = std::max<long>(last - 1 - i, 0);
      sig[i] = x[before];
      x[n + i] = x[after];
    }
  }

  // 3: the window centred in n_fft
  std::vector<float> win(static_cast<size_t>(n_fft), 0.0f);
  std::memcpy(win.data() + (n_fft - window_length) / 2, window, static_cast<size_t>(window_length) * sizeof(float));

  // 4: frame count
  const long length = static_cast<long>(sig.size());
  long F = length < n_fft ? 0 : (length - n_fft) / hop + 1;
  if (p.drop_last_frame && F > 0) --F;
  long skip = 0;
  if (p.even_frames && F > 0 && F % 2 == 1) {
    --F;
    skip = hop;
  }
  if (F <= 0) return {};

  // 5-7: spectrum, projection and log, one frame at a time
  const bool bin_major = p.filters_bin_major != 0;
  const std::vector<Span> spans = filter_spans(filters, n_mels, n_bins, bin_major);
  const long total = std::max<long>(F, p.min_frames >= 1 ? p.min_frames : 0);
  std::vector<float> mel(static_cast<size_t>(total) * n_mels);  // frame-major while computing
  std::vector<float> frame(static_cast<size_t>(n_fft)), spec(2 * static_cast<size_t>(n_fft)),
      power(static_cast<size_t>(n_bins));
  auto log_of = [&](float v) {
    if (p.log_mode == 2) return v;
    v = p.floor_mode == 1 ? std::max(p.log_floor, v) : v + p.log_floor;
    return p.log_mode == 1 ? std::log10(v) : std::log(v);
  };
  for (long f = 0; f < F; ++f) {
    const float* src = sig.data() + skip + f * hop;
    for (int i = 0; i < n_fft; ++i) frame[i] = src[i] * win[i];
    fft(frame.data(), n_fft, spec.data());
    for (int k = 0; k < n_bins; ++k) {
      const float re = spec[2 * k], im = spec[2 * k + 1];
      const float pw = re * re + im * im;
      power[k] = p.magnitude == 1 ? std::sqrt(pw) : pw;
    }
    float* row = mel.data() + static_cast<size_t>(f) * n_mels;
    for (int m = 0; m < n_mels; ++m) {
      const Span s = spans[m];
      float v;
      if (p.double_accumulate == 1) {
        double acc = 0.0;
        if (bin_major) {
          for (int k = s.lo; k < s.hi; ++k)
            acc += double(power[k]) * double(filters[static_cast<size_t>(k) * n_mels + m]);
        } else {
          const float* w = filters + static_cast<size_t>(m) * n_bins;
          for (int k = s.lo; k < s.hi; ++k) acc += double(power[k]) * double(w[k]);
        }
        v = static_cast<float>(acc);
      } else {
        float acc = 0.0f;
        if (bin_major) {
          for (int k = s.lo; k < s.hi; ++k) acc += power[k] * filters[static_cast<size_t>(k) * n_mels + m];
        } else {
          const float* w = filters + static_cast<size_t>(m) * n_bins;
          for (int k = s.lo; k < s.hi; ++k) acc += power[k] * w[k];
        }
        v = acc;
      }
      row[m] = log_of(v);
    }
  }

  // 8: minimum frame count, filled with what the log makes of silence
  if (total > F) std::fill(mel.begin() + F * n_mels, mel.end(), log_of(0.0f));
  F = total;
  const size_t count = static_cast<size_t>(F) * n_mels;

  // 9: normalisation
  if (p.norm_mode == 1 || p.norm_mode == 2) {
    float top = p.fixed_max;
    if (p.norm_mode == 1) {
      top = -1e30f;
      for (size_t i = 0; i < count; ++i) top = std::max(top, mel[i]);
    }
    const float lo = top - 8.0f;
    for (size_t i = 0; i < count; ++i) mel[i] = (std::max(mel[i], lo) + 4.0f) / 4.0f;
  } else if (p.norm_mode == 0) {
    for (int m = 0; m < n_mels; ++m) {
      double sum = 0.0;
      for (long f = 0; f < F; ++f) sum += mel[static_cast<size_t>(f) * n_mels + m];
      const double mean = sum / static_cast<double>(F);
      double sq = 0.0;
      for (long f = 0; f < F; ++f) {
        const double d = mel[static_cast<size_t>(f) * n_mels + m] - mean;
        sq += d * d;
      }
      float sd = std::sqrt(static_cast<float>(sq / (F < 2 ? 1.0 : static_cast<double>(F - 1))));
      if (std::isnan(sd)) sd = 0.0f;
      const float fmean = static_cast<float>(mean);
      for (long f = 0; f < F; ++f) {
        float& v = mel[static_cast<size_t>(f) * n_mels + m];
        v = (v - fmean) / (sd + 1e-5f);
      }
    }
  }

  // 10-11: grouping and layout
  if (p.mel_major) {
    std::vector<float> t(count);
    for (long f = 0; f < F; ++f)
      for (int m = 0; m < n_mels; ++m) t[static_cast<size_t>(m) * F + f] = mel[static_cast<size_t>(f) * n_mels + m];
    if (n_frames) *n_frames = static_cast<int>(F);
    return t;
  }
  if (p.stack_frames > 1) {
    const long groups = F / p.stack_frames;
    if (groups < 1) return {};
    mel.resize(static_cast<size_t>(groups) * p.stack_frames * n_mels);
    if (n_frames) *n_frames = static_cast<int>(groups);
    return mel;
  }
  if (n_frames) *n_frames = static_cast<int>(F);
  return mel;
}

std::vector<float> core_fbank(const float* samples, int n_samples, const core_fbank_params& p, int* n_frames) {
  if (n_frames) *n_frames = 0;
  const int N = static_cast<int>(static_cast<int64_t>(p.sample_rate) * p.frame_length_ms / 1000);
  const int shift = static_cast<int>(static_cast<int64_t>(p.sample_rate) * p.frame_shift_ms / 1000);
  // a zero window or shift would make no frames or endless ones
  if (samples == nullptr || n_samples <= 0 || N <= 0 || shift <= 0 || p.n_mels <= 0 || n_samples < N) return {};
  int n_fft = 1;
  while (n_fft < N) n_fft <<= 1;
  const int n_bins = n_fft / 2 + 1;
  const int frames = (n_samples - N) / shift + 1;

  FbankCache& c = fbank_cache();
  if (c.sample_rate != p.sample_rate || c.n_mels != p.n_mels || c.n_fft != n_fft || c.fmin != p.fmin ||
      c.fmax != p.fmax) {
    c.filters = core_fbank_filterbank(p.sample_rate, n_fft, p.n_mels, p.fmin, p.fmax);
    c.spans = filter_spans(c.filters.data(), p.n_mels, n_bins, false);
    c.sample_rate = p.sample_rate;
    c.n_mels = p.n_mels;
    c.n_fft = n_fft;
    c.fmin = p.fmin;
    c.fmax = p.fmax;
  }
  if (c.window_type != p.window_type || c.window_n != N) {
    c.window.resize(static_cast<size_t>(N));
    const float two_pi = 6.28318530717958647692f;
    const float denom = static_cast<float>(N - 1);
    for (int i = 0; i < N; ++i) {
      // a one-sample window has no span to divide by; it stays at its centre value
      const float a = N > 1 ? two_pi * static_cast<float>(i) / denom : 0.0f;
      c.window[i] = p.window_type == 1 ? 0.54f - 0.46f * std::cos(a) : std::pow(0.5f - 0.5f * std::cos(a), 0.85f);
    }
    c.window_type = p.window_type;
    c.window_n = N;
  }
  fbank_plan(c, n_fft);
  c.frame.resize(static_cast<size_t>(N));
  c.re.resize(static_cast<size_t>(n_fft));
  c.im.resize(static_cast<size_t>(n_fft));
  c.power.resize(static_cast<size_t>(n_bins));

  const int n_mels = p.n_mels;
  std::vector<float> out(static_cast<size_t>(frames) * n_mels);
  const float scale = p.scale_to_int16 ? 32768.0f : 1.0f;
  for (int t = 0; t < frames; ++t) {
    const int64_t start = static_cast<int64_t>(t) * shift;
    float* x = c.frame.data();
    for (int j = 0; j < N; ++j) x[j] = start + j < n_samples ? samples[start + j] * scale : 0.0f;
    if (p.remove_dc) {
      double sum = 0.0;
      for (int j = 0; j < N; ++j) sum += x[j];
      const float mean = static_cast<float>(sum / N);
      for (int j = 0; j < N; ++j) x[j] -= mean;
    }
    if (p.preemphasis > 0.0f) {
      for (int j = N - 1; j >= 1; --j) x[j] -= p.preemphasis * x[j - 1];
      x[0] -= p.preemphasis * x[0];
    }
    std::fill(c.re.begin(), c.re.end(), 0.0f);
    std::fill(c.im.begin(), c.im.end(), 0.0f);
    for (int j = 0; j < N; ++j) c.re[j] = x[j] * c.window[j];
    fbank_fft(c, c.re.data(), c.im.data(), n_fft);
    for (int k = 0; k < n_bins; ++k) c.power[k] = c.re[k] * c.re[k] + c.im[k] * c.im[k];
    float* row = out.data() + static_cast<size_t>(t) * n_mels;
    for (int m = 0; m < n_mels; ++m) {
      const float* w = c.filters.data() + static_cast<size_t>(m) * n_bins;
      float e = 0.0f;
      for (int k = c.spans[m].lo; k < c.spans[m].hi; ++k) e += c.power[k] * w[k];
      row[m] = std::log(std::max(p.log_floor, e));
    }
  }
  if (n_frames) *n_frames = frames;
  return out;
}
