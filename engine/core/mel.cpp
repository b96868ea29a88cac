/*
 * Turns audio samples into rows of mel-band energies along two separate paths. The spectrogram
 * path takes its window, filterbank and FFT from the caller, can pad the signal, spreads frames
 * over threads, and then normalises and lays out the result. The filterbank path frames the signal
 * without padding, runs on the calling thread, and keeps its filters, window and scratch in a
 * per-thread cache that is rebuilt when the parameters behind it change. Both paths reduce each
 * filter to its span of non-zero bins, so projecting a spectrum skips the zeros on either side.
 */
#include "engine/core/mel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/fft.h"
#include "engine/core/workers.h"

// Finds, per band, the half-open range from the first to just past the last non-zero weight; zeros
// in between stay inside it. Weights 0, 0, 0.5, 1, 0.5, 0 give {2, 5}. A band with no weight gets
// {0, 0}, so loops over it do nothing and its energy is 0.
std::vector<core_filter_span> core_filter_spans(const float* filters, int n_mels, int n_bins, bool bin_major) {
  std::vector<core_filter_span> spans(static_cast<size_t>(n_mels));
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
    spans[m] = lo < hi ? core_filter_span{lo, hi} : core_filter_span{0, 0};
  }
  return spans;
}

namespace {

// Triangular filters shared by the two builders; `strict` selects the filterbank front
// end's open edges (lower < f <= centre rising, centre < f < upper falling).
template <class ToMel, class ToHz>
std::vector<float> triangles(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, bool bin_major,
                             bool strict, ToMel to_mel, ToHz to_hz) {
  if (n_fft <= 0 || n_mels <= 0) return {};
  // A zero or negative upper edge means half the sample rate.
  if (fmax <= 0.0f) fmax = static_cast<float>(sample_rate) / 2.0f;
  const int n_bins = n_fft / 2 + 1;
  const float mel_lo = to_mel(fmin), mel_hi = to_mel(fmax);
  std::vector<float> hz(static_cast<size_t>(n_mels) + 2);
  // n_mels filters need n_mels + 2 corner points, evenly spaced in mel. With two bands over 0 to
  // 3000 mel the points are 0, 1000, 2000 and 3000: band 0 rises from 0 to 1000 and falls to 2000,
  // and band 1 starts at band 0's centre.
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
        // With closed edges f can equal corners that coincide, so the extra comparisons keep a
        // zero-width slope from dividing 0 by 0. The strict branch needs none, because its open
        // edge already implies a non-zero width.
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

// --- the filterbank front end's per-thread caches ---

struct FbankCache {
  // These fields are the key of the cached filters, and window_type with window_n that of the
  // window. The -1 values match no accepted parameters, so the first call builds both.
  int sample_rate = -1, n_mels = -1, n_fft = -1;
  float fmin = 0, fmax = 0;
  std::vector<float> filters;
  std::vector<core_filter_span> spans;
  uint32_t window_type = 0;
  int window_n = -1;
  std::vector<float> window;
  // frame scratch
  std::vector<float> frame, re, spectrum, power;
};

// One cache per thread, so concurrent callers need no lock; the reference must not be handed to
// another thread.
FbankCache& fbank_cache() {
  thread_local FbankCache c;
  return c;
}

}  // namespace

std::vector<float> core_mel_filterbank(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, bool bin_major) {
  return triangles(
      sample_rate, n_fft, n_mels, fmin, fmax, bin_major, false,
      [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); },
      [](float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); });
}

// Always lays the weights out band by band, which core_fbank relies on when it steps through them
// n_bins at a time.
std::vector<float> core_fbank_filterbank(int sample_rate, int n_fft, int n_mels, float fmin, float fmax) {
  return triangles(
      sample_rate, n_fft, n_mels, fmin, fmax, false, true,
      [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); },
      [](float m) { return 700.0f * (std::exp(m / 1127.0f) - 1.0f); });
}

std::vector<float> core_mel_spectrogram(const float* samples, int n_samples, const float* window, int window_length,
                                        const float* filters, int n_bins, core_fft_fn fft, const core_mel_params& p,
                                        int* n_frames) {
  // Cleared first, so the early returns below report zero frames along with the empty result.
  if (n_frames) *n_frames = 0;
  const int n_fft = p.n_fft, hop = p.hop_length, n_mels = p.n_mels;
  if (samples == nullptr || n_samples <= 0 || n_fft <= 0 || hop <= 0 || n_mels <= 0 || n_bins <= 0 || n_bins > n_fft ||
      window == nullptr || window_length <= 0 || window_length > n_fft || filters == nullptr || fft == nullptr)
    return {};

  // 1-2: pre-emphasis and centre extension, read in place: sample j of the padded signal
  // (j in [-pad, n + pad)) is worked out where a frame needs it, so no padded copy is made.
  const int pad = p.center ? n_fft / 2 : 0;
  const long n = n_samples;
  // Emphasis is defined on the original signal, where sample 0 has no predecessor and passes
  // unchanged. Padding then mirrors the emphasised values rather than emphasising mirrored ones.
  auto emphasised = [&](long j) {
    return p.preemphasis != 0.0f && j > 0 ? samples[j] - p.preemphasis * samples[j - 1] : samples[j];
  };
  auto padded = [&](long j) {
    if (j >= 0 && j < n) return emphasised(j);
    if (!p.reflect_pad) return 0.0f;
    // Mirrors about the end samples without repeating them: j = -1 reads sample 1 and j = n reads
    // sample n - 2. The clamps keep the index inside the signal when the padding is longer than
    // the signal itself.
    return j < 0 ? emphasised(std::min(-j, n - 1)) : emphasised(std::max(2 * n - 2 - j, 0L));
  };

  // 3: the window centred in n_fft
  std::vector<float> win(static_cast<size_t>(n_fft), 0.0f);
  // A 400-sample window in a 512-point frame gets 56 zeros on each side.
  std::memcpy(win.data() + (n_fft - window_length) / 2, window, static_cast<size_t>(window_length) * sizeof(float));

  // 4: frame count
  const long length = n + 2L * pad;
  // Counts whole frames only. For 16000 samples, n_fft 400, hop 160 and centring, length is 16400
  // and F is 16000 / 160 + 1 = 101.
  long F = length < n_fft ? 0 : (length - n_fft) / hop + 1;
  if (p.drop_last_frame && F > 0) --F;
  long skip = 0;
  // An odd count loses its first frame, not its last: 101 frames become 100, and skip moves the
  // start of the run on by one hop.
  if (p.even_frames && F > 0 && F % 2 == 1) {
    --F;
    skip = hop;
  }
  if (F <= 0) return {};

  // 5-7: spectrum, projection and log, one frame at a time into a frame-major buffer kept
  // per thread, so repeated calls do not fault in fresh pages
  const bool bin_major = p.filters_bin_major != 0;
  const std::vector<core_filter_span> spans = core_filter_spans(filters, n_mels, n_bins, bin_major);
  const long total = std::max<long>(F, p.min_frames >= 1 ? p.min_frames : 0);
  const size_t count = static_cast<size_t>(total) * n_mels;
  // Up to a few minutes of features are kept per thread; a longer call gets its own buffer
  // rather than holding that much memory in the thread afterwards.
  constexpr size_t kKeep = size_t{1} << 21;
  // The buffer only grows and may still hold an earlier call's values, so later steps must stop at
  // count, not at buf.size(). Workers reach it through the mel pointer; naming work inside the
  // frame lambda would select the worker thread's own buffer instead.
  thread_local std::vector<float> work;
  std::vector<float> once;
  std::vector<float>& buf = count <= kKeep ? work : once;
  if (buf.size() < count) buf.resize(count);
  float* mel = buf.data();
  // Mode 2 returns the energy with no floor applied. Otherwise the floor is a lower bound or an
  // added offset; for silence both give the log of the floor, for example -10 with log10 and
  // 1e-10.
  auto log_of = [&](float v) {
    if (p.log_mode == 2) return v;
    v = p.floor_mode == 1 ? std::max(p.log_floor, v) : v + p.log_floor;
    return p.log_mode == 1 ? std::log10(v) : std::log(v);
  };
  auto frames = [&](long first, long last) {
    // Scratch belongs to one run of frames, so threads share no writable memory except their
    // separate rows of mel.
    std::vector<float> frame(static_cast<size_t>(n_fft)), spec(2 * static_cast<size_t>(n_fft)),
        power(static_cast<size_t>(n_bins));
    for (long f = first; f < last; ++f) {
      const long at = skip + f * hop - pad;  // the frame's first sample
      // The fast path reads the samples directly. It needs at >= 1, not 0, because emphasis reads
      // x[-1] for the frame's first sample; frames touching either end go through padded().
      if (at >= 1 && at + n_fft <= n) {
        const float* x = samples + at;
        if (p.preemphasis != 0.0f) {
          for (int i = 0; i < n_fft; ++i) frame[i] = (x[i] - p.preemphasis * x[i - 1]) * win[i];
        } else {
          for (int i = 0; i < n_fft; ++i) frame[i] = x[i] * win[i];
        }
      } else {
        for (int i = 0; i < n_fft; ++i) frame[i] = padded(at + i) * win[i];
      }
      fft(frame.data(), n_fft, spec.data());
      for (int k = 0; k < n_bins; ++k) {
        const float re = spec[2 * k], im = spec[2 * k + 1];
        const float pw = re * re + im * im;
        power[k] = p.magnitude == 1 ? std::sqrt(pw) : pw;
      }
      float* row = mel + static_cast<size_t>(f) * n_mels;
      for (int m = 0; m < n_mels; ++m) {
        const core_filter_span s = spans[m];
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
  };
  // Each frame depends only on its samples, so threads take contiguous runs of frames and
  // the result does not depend on how many there are.
  const long threads = std::clamp<long>(p.n_threads, 1, std::max(1L, F / 8));
  sonus::run_parts(static_cast<int>(threads), [&](int t) { frames(F * t / threads, F * (t + 1) / threads); });

  // 8: minimum frame count, filled with what the log makes of silence
  if (total > F) std::fill(mel + F * n_mels, mel + count, log_of(0.0f));
  // From here the filler rows count as frames, so they take part in the normalisation and in the
  // reported count.
  F = total;

  // 9: normalisation
  if (p.norm_mode == 1 || p.norm_mode == 2) {
    // The peak is either given or measured over the whole buffer. Values are limited to 8 below it
    // and rescaled, so a measured peak of 0 maps to 1 and anything at or below -8 maps to -1.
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
      // Divides by F - 1, or by 1 for a single frame, whose deviation is 0 anyway. The 1e-5 added
      // below keeps a constant band from dividing by zero; it comes out as zeros.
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
  std::vector<float> out;
  // This layout returns before grouping, so stack_frames has no effect on it.
  if (p.mel_major) {
    out.reserve(count);
    for (int m = 0; m < n_mels; ++m)
      for (long f = 0; f < F; ++f) out.push_back(mel[static_cast<size_t>(f) * n_mels + m]);
    if (n_frames) *n_frames = static_cast<int>(F);
    return out;
  }
  long kept = F;
  // Neighbouring rows already lie side by side, so stacking moves no data; it drops the incomplete
  // last group and reports groups instead of frames. With pairs, 101 frames keep 100 and report
  // 50.
  if (p.stack_frames > 1) {
    const long groups = F / p.stack_frames;
    if (groups < 1) return {};
    kept = groups * p.stack_frames;
    if (n_frames) *n_frames = static_cast<int>(groups);
  } else if (n_frames) {
    *n_frames = static_cast<int>(F);
  }
  out.assign(mel, mel + static_cast<size_t>(kept) * n_mels);
  return out;
}

std::vector<float> core_fbank(const float* samples, int n_samples, const core_fbank_params& p, int* n_frames) {
  if (n_frames) *n_frames = 0;
  // The 64-bit product avoids overflow before the division, which rounds down. At 16000 Hz, 25 ms
  // and 10 ms give N = 400 and a shift of 160; the FFT size becomes 512 with 257 bins, and 16000
  // samples make 15600 / 160 + 1 = 98 frames.
  const int N = static_cast<int>(static_cast<int64_t>(p.sample_rate) * p.frame_length_ms / 1000);
  const int shift = static_cast<int>(static_cast<int64_t>(p.sample_rate) * p.frame_shift_ms / 1000);
  // a zero window or shift would make no frames or endless ones
  if (samples == nullptr || n_samples <= 0 || N <= 0 || shift <= 0 || p.n_mels <= 0 || n_samples < N) return {};
  int n_fft = 1;
  while (n_fft < N) n_fft <<= 1;
  const int n_bins = n_fft / 2 + 1;
  const int frames = (n_samples - N) / shift + 1;

  FbankCache& c = fbank_cache();
  // The key has to list every parameter the filters are built from. n_bins follows from n_fft, and
  // the spans are rebuilt together with the filters they describe.
  if (c.sample_rate != p.sample_rate || c.n_mels != p.n_mels || c.n_fft != n_fft || c.fmin != p.fmin ||
      c.fmax != p.fmax) {
    c.filters = core_fbank_filterbank(p.sample_rate, n_fft, p.n_mels, p.fmin, p.fmax);
    c.spans = core_filter_spans(c.filters.data(), p.n_mels, n_bins, false);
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
      // Dividing by N - 1 makes the window symmetric, with equal first and last values. Type 1 is
      // the Hamming window; any other type gives a raised cosine to the power 0.85.
      c.window[i] = p.window_type == 1 ? 0.54f - 0.46f * std::cos(a) : std::pow(0.5f - 0.5f * std::cos(a), 0.85f);
    }
    c.window_type = p.window_type;
    c.window_n = N;
  }
  c.frame.resize(static_cast<size_t>(N));
  c.re.resize(static_cast<size_t>(n_fft));
  c.spectrum.resize(2 * static_cast<size_t>(n_fft));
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
      // Runs backwards so that x[j - 1] is still unmodified when it is read. The first sample
      // stands in as its own predecessor: with 0.97, a frame of ones becomes 0.03 throughout.
      // Unlike in the spectrogram path, emphasis restarts in each frame, after the mean is
      // removed.
      for (int j = N - 1; j >= 1; --j) x[j] -= p.preemphasis * x[j - 1];
      x[0] -= p.preemphasis * x[0];
    }
    // The buffer is reused between calls, so the part past the window is zeroed before the
    // transform.
    std::fill(c.re.begin() + N, c.re.end(), 0.0f);
    for (int j = 0; j < N; ++j) c.re[j] = x[j] * c.window[j];
    core_fft_real(c.re.data(), n_fft, c.spectrum.data(), core_fft_rounding::recurrence);
    const float* X = c.spectrum.data();
    for (int k = 0; k < n_bins; ++k) c.power[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
    float* row = out.data() + static_cast<size_t>(t) * n_mels;
    for (int m = 0; m < n_mels; ++m) {
      const float* w = c.filters.data() + static_cast<size_t>(m) * n_bins;
      float e = 0.0f;
      for (int k = c.spans[m].lo; k < c.spans[m].hi; ++k) e += c.power[k] * w[k];
      // With a positive floor, a silent or empty band gives the log of the floor instead of minus
      // infinity.
      row[m] = std::log(std::max(p.log_floor, e));
    }
  }
  if (n_frames) *n_frames = frames;
  return out;
}
