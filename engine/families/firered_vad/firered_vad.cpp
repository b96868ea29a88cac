/*
 * Finds the stretches of speech in 16 kHz audio. Samples become log-mel features, a feed-forward
 * network with memory filters gives one probability per 10 ms frame, and run lengths of those
 * probabilities become start and end times in seconds. Loading copies the weights out of a GGUF
 * file into plain vectors and checks their sizes; detection then lays them out again in a Network,
 * which pulls features through a callback block by block. The fbank, probabilities and spans
 * functions expose the same stages separately, while linear and fsmn_memory are the direct forms
 * of the products that Dense and Memory compute in tiles. The filterbank tables are built once and
 * shared between calls.
 */
#include "engine/families/firered_vad/firered_vad.h"

#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/core/fft.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_guard.h"
#include "engine/core/sonus_log.h"

namespace firered_vad {

namespace {

// Sizes in samples at 16 kHz: a 25 ms window moved by 10 ms, zero-padded from 400 to 512 for the
// transform.
constexpr int kWindow = 400;
constexpr int kShift = 160;
constexpr int kFft = 512;
constexpr int kBins = kFft / 2 + 1;
// Must stay equal to kShift / 16000 (160 / 16000 = 0.01), because spans turns frame numbers into
// seconds with it.
constexpr float kFrameSeconds = 0.01f;

#define FV_LOG(...) sonus_log_from(GGML_LOG_LEVEL_ERROR, "firered_vad", __VA_ARGS__)

// Povey window and the mel triangles over the 257 bins, linear in Hz between mel-spaced edges.
struct FbankTables {
  float window[kWindow];
  std::vector<float> filters;  // kBands x kBins
};

// Band m rises from edge m to edge m + 1 and falls to edge m + 2, so neighbouring triangles
// overlap and kBands bands need kBands + 2 edges. The edges are evenly spaced in mel between 20
// and 8000 Hz and converted back to Hz, since the weights are linear in Hz.
FbankTables make_tables() {
  FbankTables t;
  for (int k = 0; k < kWindow; ++k) {
    t.window[k] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * M_PI * k / (kWindow - 1)), 0.85));
  }
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double lo = mel(20.0), hi = mel(8000.0);
  double edges[kBands + 2];
  for (int j = 0; j < kBands + 2; ++j) {
    const double m = lo + j * (hi - lo) / (kBands + 1);
    edges[j] = 700.0 * (std::exp(m / 1127.0) - 1.0);
  }
  t.filters.assign(static_cast<size_t>(kBands) * kBins, 0.0f);
  for (int m = 0; m < kBands; ++m) {
    const float el = static_cast<float>(edges[m]), ec = static_cast<float>(edges[m + 1]),
                er = static_cast<float>(edges[m + 2]);
    for (int k = 0; k < kBins; ++k) {
      // Bins lie 16000 / 512 = 31.25 Hz apart, so bin 32 is at 1000 Hz. Bin 0 lies below the 20 Hz
      // edge and gets no weight in any band.
      const float fk = static_cast<float>(k) * 16000.0f / kFft;
      float w = 0.0f;
      // A bin exactly on the centre takes the rising side and gets weight 1. The el < ec and ec <
      // er tests keep a zero-width side from dividing by zero.
      if (el < fk && fk <= ec && el < ec) {
        w = (fk - el) / (ec - el);
      } else if (ec < fk && fk < er && ec < er) {
        w = (er - fk) / (er - ec);
      }
      t.filters[static_cast<size_t>(m) * kBins + k] = w;
    }
  }
  return t;
}

float dot(const float* x, const float* w, int n) {
  // Products in single precision, summed in double; four running sums keep the loop fast
  // and differ from one sum only far below single precision.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(x[i] * w[i]);
    s1 += static_cast<double>(x[i + 1] * w[i + 1]);
    s2 += static_cast<double>(x[i + 2] * w[i + 2]);
    s3 += static_cast<double>(x[i + 3] * w[i + 3]);
  }
  // The leftovers go into the first sum: n = 10 makes two rounds of four and adds the last two
  // products here.
  for (; i < n; ++i) s0 += static_cast<double>(x[i] * w[i]);
  return static_cast<float>((s0 + s1) + (s2 + s3));
}

// Unset, empty, or anything starting with 0 means off; other text, even "false", means on.
bool debug_enabled() {
  const char* v = std::getenv("SONUS_FIRERED_VAD_DEBUG");
  return v && v[0] != '\0' && v[0] != '0';
}

}  // namespace

int frame_count(int n_samples) {
  // Integer division truncates toward zero, so a short input can still make a frame: 400 samples
  // give 1 and 560 give 2, but 241 to 399 also give 1 because the negative quotient becomes 0. At
  // 240 the quotient is -1 and the count 0. fbank_frames fills the missing samples of such a frame
  // with zeros.
  const int t = (n_samples - kWindow) / kShift + 1;
  return t > 0 ? t : 0;
}

namespace {

// The triangles are narrow: each band sums only the bins where its weight is not zero.
struct BandRange {
  int first = 0, last = 0;  // [first, last)
};

// Writes `count` rows of kBands log energies, beginning with frame `first` of the whole signal. A
// frame is computed from its own samples alone, so asking for it in a different block gives the
// same row; Network::run depends on that where its windows overlap.
void fbank_frames(const FbankTables& tables, const BandRange* ranges, const float* samples, int n_samples, int first,
                  int count, float* out) {
  std::vector<float> re(kFft, 0.0f), spectrum(2 * kFft);
  float power[kBins];
  for (int f = first; f < first + count; ++f) {
    const int start = f * kShift;
    float x[kWindow];
    float sum = 0.0f;
    for (int k = 0; k < kWindow; ++k) {
      const int i = start + k;
      // Scales samples from the -1..1 range to that of 16-bit integers. Past the end it reads
      // zeros: 300 samples make one frame whose last 100 values are zero before the mean is
      // removed.
      x[k] = i < n_samples ? samples[i] * 32768.0f : 0.0f;
      sum += x[k];
    }
    const float mean = sum / kWindow;
    for (float& v : x) v -= mean;
    // Runs downward so that x[k - 1] still holds its value from before the filter; going upward
    // would feed filtered samples back in. The first sample has no predecessor and then uses
    // itself, leaving 0.03 of its value.
    for (int k = kWindow - 1; k > 0; --k) x[k] -= 0.97f * x[k - 1];
    x[0] -= 0.97f * x[0];
    for (int k = 0; k < kWindow; ++k) re[k] = x[k] * tables.window[k];  // the rest stays zero
    core_fft_real(re.data(), kFft, spectrum.data());
    for (int k = 0; k < kBins; ++k)
      power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    float* row = out + static_cast<size_t>(f - first) * kBands;
    for (int m = 0; m < kBands; ++m) {
      const float* w = &tables.filters[static_cast<size_t>(m) * kBins];
      float e = 0.0f;
      for (int k = ranges[m].first; k < ranges[m].last; ++k) e += power[k] * w[k];
      // The floor keeps the logarithm finite for silence: an energy of 0 gives about -15.94
      // instead of minus infinity.
      row[m] = std::log(std::max(e, 1.1920929e-7f));
    }
  }
}

// Keeps the tables together with the non-zero span of each band, found by trimming zeros from both
// ends of its row.
struct Filterbank {
  FbankTables tables = make_tables();
  BandRange ranges[kBands];
  Filterbank() {
    for (int m = 0; m < kBands; ++m) {
      const float* w = &tables.filters[static_cast<size_t>(m) * kBins];
      // A band without any non-zero weight ends as {257, 257}, an empty range, so its energy is 0
      // and its output the logarithm of the floor.
      int a = 0, b = kBins;
      while (a < kBins && w[a] == 0.0f) ++a;
      while (b > a && w[b - 1] == 0.0f) --b;
      ranges[m] = {a, b};
    }
  }
  void frames(const float* samples, int n_samples, int first, int count, float* out) const {
    fbank_frames(tables, ranges, samples, n_samples, first, count, out);
  }
};

// Built on the first call; the language makes concurrent first calls wait for that one
// construction. Afterwards it is only read.
const Filterbank& filterbank() {
  static const Filterbank bank;
  return bank;
}

}  // namespace

// Returns raw features, one row of kBands per frame, before mean and deviation are applied;
// probabilities does that step. Input too short for a frame gives an empty vector.
std::vector<float> fbank(const float* samples, int n_samples) {
  const int frames = frame_count(n_samples);
  std::vector<float> out(static_cast<size_t>(frames) * kBands);
  if (frames > 0) filterbank().frames(samples, n_samples, 0, frames, out.data());
  return out;
}

// The weight is stored output by output, `in` values each, which is also the layout the Dense
// constructor reads. An empty bias counts as zeros.
void linear(const float* x, int rows, int in, const std::vector<float>& weight, const std::vector<float>& bias, int out,
            float* y) {
  for (int t = 0; t < rows; ++t) {
    const float* xr = x + static_cast<size_t>(t) * in;
    float* yr = y + static_cast<size_t>(t) * out;
    for (int j = 0; j < out; ++j) {
      yr[j] = dot(xr, &weight[static_cast<size_t>(j) * in], in) + (bias.empty() ? 0.0f : bias[j]);
    }
  }
}

// Each channel d is filtered along time with its own taps, and the input itself is added to the
// result. Frames outside 0..frames-1 contribute nothing. `out` must not overlap `x`, because later
// frames still read earlier inputs.
void fsmn_memory(const float* x, int frames, int width, const std::vector<float>& lookback, int n1, int s1,
                 const std::vector<float>& lookahead, int n2, int s2, float* out) {
  for (int t = 0; t < frames; ++t) {
    for (int d = 0; d < width; ++d) {
      float back = 0.0f;
      for (int k = 0; k < n1; ++k) {
        // Taps run from oldest to newest and the last one is the current frame: with n1 = 3, s1 =
        // 2 and t = 10 they read frames 6, 8 and 10.
        const long src = t - static_cast<long>(s1) * (n1 - 1 - k);
        if (src >= 0 && src < frames) back += lookback[static_cast<size_t>(d) * n1 + k] * x[src * width + d];
      }
      float value = x[static_cast<size_t>(t) * width + d] + back;
      if (n2 >= 1) {
        float ahead = 0.0f;
        for (int k = 0; k < n2; ++k) {
          // Look-ahead starts one stride after the current frame: with n2 = 2, s2 = 3 and t = 10
          // it reads frames 13 and 16.
          const long src = t + static_cast<long>(s2) * (k + 1);
          if (src >= 0 && src < frames) ahead += lookahead[static_cast<size_t>(d) * n2 + k] * x[src * width + d];
        }
        value += ahead;
      }
      out[static_cast<size_t>(t) * width + d] = value;
    }
  }
}

namespace {

// A dense layer laid out for a register-tiled product: the output columns in panels of 16,
// each panel input-major, so one step of the inner loop reads 16 weights of one input.
struct Dense {
  // tile_avx2 handles a panel as two registers of 8 floats, so this width cannot change without
  // changing that function too.
  static constexpr int kPanel = 16;
  int in = 0, out = 0;
  std::vector<float> panels;  // ceil(out / 16) panels of in x 16, zero past `out`
  std::vector<float> bias;    // 16 per panel, zero where the file has none

  // Output j goes to column j % 16 of panel j / 16. With out = 40 there are three panels, output
  // 21 is column 5 of panel 1, and the last 8 columns of panel 2 stay zero. The bias needs no
  // remapping, since 16 * (j / 16) + j % 16 is j again.
  Dense(const std::vector<float>& weight, const std::vector<float>& b, int in_, int out_) : in(in_), out(out_) {
    const int n = (out + kPanel - 1) / kPanel;
    panels.assign(static_cast<size_t>(n) * in * kPanel, 0.0f);
    bias.assign(static_cast<size_t>(n) * kPanel, 0.0f);
    for (int j = 0; j < out; ++j) {
      float* panel = &panels[static_cast<size_t>(j / kPanel) * in * kPanel];
      for (int i = 0; i < in; ++i)
        panel[static_cast<size_t>(i) * kPanel + j % kPanel] = weight[static_cast<size_t>(j) * in + i];
      if (!b.empty()) bias[static_cast<size_t>(j)] = b[static_cast<size_t>(j)];
    }
  }
};

// Rows r0..r0+R of y (width d.out) for one panel: the bias, then every input in order.
template <int R>
void tile_plain(const Dense& d, const float* x, int p, float* y, bool relu) {
  const float* panel = &d.panels[static_cast<size_t>(p) * d.in * Dense::kPanel];
  float acc[R][Dense::kPanel];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < Dense::kPanel; ++c) acc[r][c] = d.bias[static_cast<size_t>(p) * Dense::kPanel + c];
  for (int i = 0; i < d.in; ++i) {
    const float* w = panel + static_cast<size_t>(i) * Dense::kPanel;
    for (int r = 0; r < R; ++r) {
      const float a = x[static_cast<size_t>(r) * d.in + i];
      for (int c = 0; c < Dense::kPanel; ++c) acc[r][c] += a * w[c];
    }
  }
  // The zero columns past `out` are computed but not stored: out = 40 leaves 8 real columns in
  // panel 2. Storing 16 would spill into the next row of y.
  const int cols = std::min(Dense::kPanel, d.out - p * Dense::kPanel);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < cols; ++c) {
      const float v = acc[r][c];
      // Written as !(v > 0) so that NaN also becomes 0 when relu is set.
      y[static_cast<size_t>(r) * d.out + p * Dense::kPanel + c] = relu && !(v > 0.0f) ? 0.0f : v;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// One input of one row into its two sums of 8 columns.
__attribute__((target("avx2,fma"), always_inline)) inline void fma_row(const float* x, __m256 w0, __m256 w1, __m256& a,
                                                                       __m256& b) {
  // One input value is multiplied with the 16 weights that lead from it to the panel's outputs.
  const __m256 v = _mm256_broadcast_ss(x);
  a = _mm256_fmadd_ps(v, w0, a);
  b = _mm256_fmadd_ps(v, w1, b);
}

// Six rows by one panel; the twelve sums are named so that they stay in registers.
__attribute__((target("avx2,fma"))) void tile_avx2(const Dense& d, const float* x, int p, float* y, bool relu,
                                                   int rows) {
  // Six rows of x are read whatever `rows` says, so the caller must provide six readable rows.
  // `rows` limits only how many are written to y.
  const float* panel = &d.panels[static_cast<size_t>(p) * d.in * Dense::kPanel];
  const float* b = &d.bias[static_cast<size_t>(p) * Dense::kPanel];
  const size_t in = static_cast<size_t>(d.in);
  const float *x0 = x, *x1 = x + in, *x2 = x + 2 * in, *x3 = x + 3 * in, *x4 = x + 4 * in, *x5 = x + 5 * in;
  // The bias is the same for each row, so the twelve sums start as copies of these two.
  __m256 a0 = _mm256_loadu_ps(b), b0 = _mm256_loadu_ps(b + 8);
  __m256 a1 = a0, b1 = b0, a2 = a0, b2 = b0, a3 = a0, b3 = b0, a4 = a0, b4 = b0, a5 = a0, b5 = b0;
  for (size_t i = 0; i < in; ++i) {
    const __m256 w0 = _mm256_loadu_ps(panel + i * Dense::kPanel);
    const __m256 w1 = _mm256_loadu_ps(panel + i * Dense::kPanel + 8);
    fma_row(x0 + i, w0, w1, a0, b0);
    fma_row(x1 + i, w0, w1, a1, b1);
    fma_row(x2 + i, w0, w1, a2, b2);
    fma_row(x3 + i, w0, w1, a3, b3);
    fma_row(x4 + i, w0, w1, a4, b4);
    fma_row(x5 + i, w0, w1, a5, b5);
  }
  // Results pass through a full-size local tile, so that a short last panel or a padded row is cut
  // off before anything reaches y.
  alignas(32) float out[6][Dense::kPanel];
  const __m256 acc[6][2] = {{a0, b0}, {a1, b1}, {a2, b2}, {a3, b3}, {a4, b4}, {a5, b5}};
  const __m256 zero = _mm256_setzero_ps();
  for (int r = 0; r < 6; ++r) {
    // max(v, 0) with v first answers 0 for NaN, as the plain loop does
    _mm256_store_ps(out[r], relu ? _mm256_max_ps(acc[r][0], zero) : acc[r][0]);
    _mm256_store_ps(out[r] + 8, relu ? _mm256_max_ps(acc[r][1], zero) : acc[r][1]);
  }
  const int cols = std::min(Dense::kPanel, d.out - p * Dense::kPanel);
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<size_t>(r) * d.out + p * Dense::kPanel;
    for (int c = 0; c < cols; ++c) yr[c] = out[r][c];
  }
}

// Asked once and remembered. Both features are required because the functions behind this test are
// compiled for both, and a processor lacking either would stop on an illegal instruction.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

// Tied to the six named rows in tile_avx2 and to the cases 1 to 5 in apply; the three have to
// change together.
constexpr int kTileRows = 6;

// y = x W^T + b over `rows` rows, ReLU'd when asked. Each output is the same sum in the same
// order whatever the row count, so a frame's value does not depend on the block it is in.
void apply(const Dense& d, const float* x, int rows, float* y, bool relu) {
  const int n_panels = (d.out + Dense::kPanel - 1) / Dense::kPanel;
  // A multiple of kTileRows, so only the last chunk can end in a partial tile: 100 rows split into
  // chunks of 48, 48 and 4.
  constexpr int kChunk = 48;  // rows whose inputs stay in cache while every panel passes
#if defined(__x86_64__) || defined(__i386__)
  if (have_avx2()) {
    std::vector<float> tail;  // the last rows, padded to a whole tile
    for (int c0 = 0; c0 < rows; c0 += kChunk) {
      const int c1 = std::min(rows, c0 + kChunk);
      for (int p = 0; p < n_panels; ++p) {
        for (int r = c0; r < c1; r += kTileRows) {
          const int n = std::min(kTileRows, c1 - r);
          const float* xr = x + static_cast<size_t>(r) * d.in;
          if (n < kTileRows) {
            // tile_avx2 reads six rows, and reading past the end of x would leave the buffer. With
            // 4 rows left, two zero rows are added, and passing n = 4 discards their results.
            tail.assign(static_cast<size_t>(kTileRows) * d.in, 0.0f);
            std::copy(xr, xr + static_cast<size_t>(n) * d.in, tail.begin());
            xr = tail.data();
          }
          tile_avx2(d, xr, p, y + static_cast<size_t>(r) * d.out, relu, n);
        }
      }
    }
    return;
  }
#endif
  for (int c0 = 0; c0 < rows; c0 += kChunk) {
    const int c1 = std::min(rows, c0 + kChunk);
    for (int p = 0; p < n_panels; ++p) {
      int r = c0;
      for (; r + kTileRows <= c1; r += kTileRows)
        tile_plain<kTileRows>(d, x + static_cast<size_t>(r) * d.in, p, y + static_cast<size_t>(r) * d.out, relu);
      const float* xr = x + static_cast<size_t>(r) * d.in;
      float* yr = y + static_cast<size_t>(r) * d.out;
      // The row count is a template argument, so each remainder needs its own call. After the loop
      // above 0 to 5 rows are left, and 0 falls to the default.
      switch (c1 - r) {
        case 5:
          tile_plain<5>(d, xr, p, yr, relu);
          break;
        case 4:
          tile_plain<4>(d, xr, p, yr, relu);
          break;
        case 3:
          tile_plain<3>(d, xr, p, yr, relu);
          break;
        case 2:
          tile_plain<2>(d, xr, p, yr, relu);
          break;
        case 1:
          tile_plain<1>(d, xr, p, yr, relu);
          break;
        default:
          break;
      }
    }
  }
}

// A memory layer's taps transposed to tap-major, so the loop over the width is contiguous.
struct Memory {
  // Number of taps and the stride between them in frames, first for looking back and then for
  // looking ahead.
  int n1 = 0, s1 = 0, n2 = 0, s2 = 0;
  std::vector<float> back, ahead;  // n1 x width, n2 x width
  Memory(const std::vector<float>& lookback, int n1_, int s1_, const std::vector<float>& lookahead, int n2_, int s2_,
         int width)
      : n1(n1_), s1(s1_), n2(n2_), s2(s2_) {
    back.assign(static_cast<size_t>(n1) * width, 0.0f);
    ahead.assign(static_cast<size_t>(n2) * width, 0.0f);
    for (int d = 0; d < width; ++d) {
      // The file keeps the taps of one channel together; here one tap of all channels is together.
      // With no taps on a side its array is empty and its source is not read, so that filter may
      // be absent.
      for (int k = 0; k < n1; ++k) back[static_cast<size_t>(k) * width + d] = lookback[static_cast<size_t>(d) * n1 + k];
      for (int k = 0; k < n2; ++k)
        ahead[static_cast<size_t>(k) * width + d] = lookahead[static_cast<size_t>(d) * n2 + k];
    }
  }
};

// fsmn_memory's sums, term for term in its order, with the width innermost.
[[gnu::always_inline]] inline void memory_body(const Memory& m, const float* x, int frames, int width, float* out,
                                               float* sum) {
  for (int t = 0; t < frames; ++t) {
    // `sum` is scratch space of `width` floats, cleared again for the look-ahead. Summing the two
    // directions separately and adding each to the output in turn keeps the rounding order of
    // fsmn_memory.
    std::fill(sum, sum + width, 0.0f);
    for (int k = 0; k < m.n1; ++k) {
      const long src = t - static_cast<long>(m.s1) * (m.n1 - 1 - k);
      if (src < 0 || src >= frames) continue;
      const float* tap = &m.back[static_cast<size_t>(k) * width];
      const float* xs = x + src * width;
      for (int d = 0; d < width; ++d) sum[d] += tap[d] * xs[d];
    }
    const float* xt = x + static_cast<size_t>(t) * width;
    float* o = out + static_cast<size_t>(t) * width;
    for (int d = 0; d < width; ++d) o[d] = xt[d] + sum[d];
    if (m.n2 < 1) continue;
    std::fill(sum, sum + width, 0.0f);
    for (int k = 0; k < m.n2; ++k) {
      const long src = t + static_cast<long>(m.s2) * (k + 1);
      if (src < 0 || src >= frames) continue;
      const float* tap = &m.ahead[static_cast<size_t>(k) * width];
      const float* xs = x + src * width;
      for (int d = 0; d < width; ++d) sum[d] += tap[d] * xs[d];
    }
    for (int d = 0; d < width; ++d) o[d] += sum[d];
  }
}

#if defined(__x86_64__) || defined(__i386__)
// One direction's taps over 32 lanes of the width, summed in tap order.
__attribute__((target("avx2,fma"), always_inline)) inline void tap_sums(const float* taps, int n, long first, long step,
                                                                        const float* x, int frames, int width, int d,
                                                                        __m256 (&s)[4]) {
  // Tap k reads frame first + step * k, which serves both directions. Exactly 32 channels starting
  // at d are read, so d + 32 must not exceed the width.
  for (int i = 0; i < 4; ++i) s[i] = _mm256_setzero_ps();
  for (int k = 0; k < n; ++k) {
    const long src = first + step * k;
    if (src < 0 || src >= frames) continue;
    const float* tap = taps + static_cast<size_t>(k) * width + d;
    const float* xs = x + src * width + d;
    for (int i = 0; i < 4; ++i) s[i] = _mm256_fmadd_ps(_mm256_loadu_ps(tap + 8 * i), _mm256_loadu_ps(xs + 8 * i), s[i]);
  }
}

// The same sums with 32 lanes of the width held in registers across all taps.
__attribute__((target("avx2,fma"))) void memory_avx2(const Memory& m, const float* x, int frames, int width, float* out,
                                                     float* sum) {
  // The register loop moves in whole groups of 32 channels. Other widths use the general loop,
  // which is forced inline and so is compiled here with the same instruction set.
  if (width % 32 != 0) return memory_body(m, x, frames, width, out, sum);
  for (int t = 0; t < frames; ++t) {
    const float* xt = x + static_cast<size_t>(t) * width;
    float* o = out + static_cast<size_t>(t) * width;
    for (int d = 0; d < width; d += 32) {
      __m256 s[4], v[4];
      // The oldest tap comes first: n1 = 3, s1 = 2 and t = 10 start at frame 6 and step by 2. The
      // result is folded into v before s is overwritten by the look-ahead sums.
      tap_sums(m.back.data(), m.n1, t - static_cast<long>(m.s1) * (m.n1 - 1), m.s1, x, frames, width, d, s);
      for (int i = 0; i < 4; ++i) v[i] = _mm256_add_ps(_mm256_loadu_ps(xt + d + 8 * i), s[i]);
      if (m.n2 >= 1) {
        tap_sums(m.ahead.data(), m.n2, t + m.s2, m.s2, x, frames, width, d, s);
        for (int i = 0; i < 4; ++i) v[i] = _mm256_add_ps(v[i], s[i]);
      }
      for (int i = 0; i < 4; ++i) _mm256_storeu_ps(o + d + 8 * i, v[i]);
    }
  }
}
#endif

// `out` has to be a different buffer from `x`, as in fsmn_memory. `sum` must hold `width` floats,
// though the register loop leaves it untouched.
void memory(const Memory& m, const float* x, int frames, int width, float* out, float* sum) {
#if defined(__x86_64__) || defined(__i386__)
  if (have_avx2()) return memory_avx2(m, x, frames, width, out, sum);
#endif
  memory_body(m, x, frames, width, out, sum);
}

// The network with its weights laid out for the products, and buffers for one window of
// frames that are reused from block to block.
class Network {
 public:
  // Copies the weights into the tiled layout, so building a Network costs time and memory in
  // proportion to the model. Only the output layer is still read through m_, and the model must
  // therefore outlive this object.
  explicit Network(const sonus_firered_vad& m)
      : m_(m),
        fc1_(m.fc1_weight, m.fc1_bias, m.idim, m.H),
        fc2_(m.fc2_weight, m.fc2_bias, m.H, m.P),
        mem1_(m.lookback, m.N1, m.S1, m.lookahead, m.N2, m.S2, m.P),
        dnn_(m.dnn_weight, m.dnn_bias, m.P, m.H) {
    // The projection inside a block has no bias, and Dense turns an empty vector into zeros.
    static const std::vector<float> no_bias;
    for (const firered_vad_block& b : m.blocks) {
      blocks_.push_back({Dense(b.fc1_weight, b.fc1_bias, m.P, m.H), Dense(b.fc2_weight, no_bias, m.H, m.P),
                         Memory(b.lookback, m.N1, m.S1, b.lookahead, m.N2, m.S2, m.P)});
    }
    // How far one output frame sees into the past and the future through all memory layers.
    const long long back = std::max(0, m.N1 - 1) * static_cast<long long>(m.S1);
    // Reach adds up over the R memory layers, the first one plus R - 1 blocks. For example N1 = N2
    // = 20 with strides of 1 and R = 8 see 19 * 8 = 152 frames back and 20 * 8 = 160 ahead.
    const long long ahead = static_cast<long long>(m.N2) * m.S2;
    margin_back_ = std::min<long long>(back * m.R, INT32_MAX);
    margin_ahead_ = std::min<long long>(ahead * m.R, INT32_MAX);
  }

  // Probabilities of `frames` frames, block by block: each block runs with the frames its
  // outputs can see on either side, so its outputs equal those of one pass over everything.
  // feature(first, count, out) writes the normalised features of those frames.
  template <class Features>
  void run(int frames, Features&& feature, float* probs) {
    for (int s = 0; s < frames; s += kBlock) {
      const int e = std::min(frames, s + kBlock);
      // With those margins and 10000 frames, the second block produces frames 4096 to 8191 from a
      // window of 3944 to 8351, which is 4408 rows. At both ends of the signal the window is
      // clipped, just as a single pass would find no frames there.
      const int ws = static_cast<int>(std::max<long long>(0, s - margin_back_));
      const int we = static_cast<int>(std::min<long long>(frames, e + margin_ahead_));
      const int rows = we - ws;
      // Must come before the data() calls, since growing a vector can move its storage.
      reserve(rows);
      feature(ws, rows, feats_.data());
      window(rows);
      const float out_bias = m_.out_bias.empty() ? 0.0f : m_.out_bias[0];
      for (int t = s; t < e; ++t) {
        // Row 0 of h_ is frame ws, not frame s, so the back margin is skipped by this offset.
        const float logit = dot(&h_[static_cast<size_t>(t - ws) * m_.H], m_.out_weight.data(), m_.H) + out_bias;
        probs[t] = 1.0f / (std::exp(-logit) + 1.0f);
      }
    }
  }

 private:
  static constexpr int kBlock = 4096;  // output frames a block; its margins add under a tenth

  struct Block {
    Dense fc1, fc2;
    Memory memory;
  };

  // Buffers only grow, so a shorter last block reuses them. Testing feats_ alone is enough because
  // the row-sized buffers are resized together.
  void reserve(int rows) {
    const size_t r = static_cast<size_t>(rows);
    if (feats_.size() >= r * m_.idim) return;
    feats_.resize(r * m_.idim);
    h_.resize(r * m_.H);
    o_.resize(r * m_.P);
    p_.resize(r * m_.P);
    mem_.resize(r * m_.P);
    sum_.resize(static_cast<size_t>(m_.P));
    // Has to hold as many rows as kRows in widen_and_project.
    wide_.resize(static_cast<size_t>(48) * m_.H);
  }

  // The layers over one window of `rows` frames; the last hidden layer is left in h_.
  void window(int rows) {
    // Data goes from feats_ to o_, through the first memory into p_, and then once around each
    // block: p_ to o_ to mem_, with the sum back in p_. The first projection is passed through
    // ReLU, those in the blocks are not.
    const int P = m_.P;
    widen_and_project(fc1_, feats_.data(), rows, fc2_, true, o_.data());
    memory(mem1_, o_.data(), rows, P, p_.data(), sum_.data());
    const size_t n = static_cast<size_t>(rows) * P;
    for (const Block& b : blocks_) {
      widen_and_project(b.fc1, p_.data(), rows, b.fc2, false, o_.data());
      memory(b.memory, o_.data(), rows, P, mem_.data(), sum_.data());
      // The block's input is added to its output, which is why the memory writes to mem_ and
      // leaves p_ intact until here.
      for (size_t i = 0; i < n; ++i) p_[i] = mem_[i] + p_[i];
    }
    apply(dnn_, p_.data(), rows, h_.data(), true);
  }

  // y = project(relu(widen(x))) a few rows at a time, so the wide layer between them stays
  // in cache instead of making a round trip through memory for the whole window.
  void widen_and_project(const Dense& widen, const float* x, int rows, const Dense& project, bool relu, float* y) {
    constexpr int kRows = 48;
    for (int r = 0; r < rows; r += kRows) {
      const int n = std::min(kRows, rows - r);
      apply(widen, x + static_cast<size_t>(r) * widen.in, n, wide_.data(), true);
      apply(project, wide_.data(), n, y + static_cast<size_t>(r) * project.out, relu);
    }
  }

  // Held by reference, not copied.
  const sonus_firered_vad& m_;
  Dense fc1_, fc2_;
  Memory mem1_;
  std::vector<Block> blocks_;
  Dense dnn_;
  long long margin_back_ = 0, margin_ahead_ = 0;
  std::vector<float> feats_, h_, o_, p_, mem_, sum_, wide_;
};

// Works in place, so it has to run exactly once on a given row. Without means the features pass
// unchanged; when means are present, check has made sure that deviations of the same length are
// too.
void normalise(const sonus_firered_vad& m, float* feats, int frames) {
  if (m.cmvn_mean.empty()) return;
  for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
    for (int j = 0; j < m.idim; ++j) {
      float& v = feats[t * m.idim + j];
      v = (v - m.cmvn_mean[j]) / m.cmvn_std[j];
    }
  }
}

}  // namespace

std::vector<float> probabilities(const sonus_firered_vad& m, std::vector<float>& feats, int frames) {
  // Done once over the whole input and not in the callback, which hands out margin frames twice.
  // The caller's vector is left normalised, so it cannot be passed in again as raw features.
  normalise(m, feats.data(), frames);
  std::vector<float> probs(static_cast<size_t>(frames));
  Network net(m);
  net.run(
      frames,
      [&](int first, int count, float* out) {
        std::copy_n(feats.data() + static_cast<size_t>(first) * m.idim, static_cast<size_t>(count) * m.idim, out);
      },
      probs.data());
  return probs;
}

// A span opens after enough frames in a row at or above the threshold and closes after enough
// below it. Shorter dips inside a span are bridged, and shorter bursts outside one are ignored.
std::vector<std::pair<float, float>> spans(const float* probs, int frames, float threshold, float min_speech_s,
                                           float min_silence_s) {
  // The cast drops fractions, so 0.025 s asks for 2 frames.
  const int min_speech_frames = static_cast<int>(min_speech_s / kFrameSeconds);
  const int min_silence_frames = static_cast<int>(min_silence_s / kFrameSeconds);
  std::vector<std::pair<float, float>> out;
  bool in_speech = false;
  int speech_run = 0, silence_run = 0;
  float start = 0.0f;
  for (int t = 0; t < frames; ++t) {
    if (probs[t] >= threshold) {  // false for NaN: counts as silence
      ++speech_run;
      silence_run = 0;
      if (!in_speech && speech_run >= min_speech_frames) {
        in_speech = true;
        // Dated back to the first frame of the run: with a minimum of 20 frames, speech from frame
        // 100 is recognised at t = 119 and starts at 1.00 s.
        start = static_cast<float>(t - speech_run + 1) * kFrameSeconds;
      }
    } else {
      ++silence_run;
      speech_run = 0;
      if (in_speech && silence_run >= min_silence_frames) {
        in_speech = false;
        // Likewise the end is the first silent frame. Silence from frame 200 with a minimum of 10
        // closes the span at t = 209, with its end at 2.00 s.
        const float end = static_cast<float>(t - silence_run + 1) * kFrameSeconds;
        // Tested again in seconds because the frame count was rounded down: a minimum of 0.025 s
        // opens a span after 2 frames, but a span of 0.02 s is dropped here.
        if (end - start >= min_speech_s) out.emplace_back(start, end);
      }
    }
  }
  // Speech still open at the end runs to the last frame, including a closing silence too short to
  // end it, and is kept without the length test.
  if (in_speech) out.emplace_back(start, static_cast<float>(frames) * kFrameSeconds);
  return out;
}

namespace {

// Copies one tensor out when the file has it. False for a tensor that is not float32.
bool take(const sonus_tensor_map& map, const std::string& name, std::vector<float>& into) {
  auto it = map.tensors.find(name);
  // A missing tensor is no error here: `into` stays empty, and check decides later whether it may
  // be absent.
  if (it == map.tensors.end()) return true;
  const ggml_tensor* t = it->second;
  if (t->type != GGML_TYPE_F32) {
    FV_LOG("tensor '%s' is %s, expected f32", name.c_str(), ggml_type_name(t->type));
    return false;
  }
  into.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, into.data(), 0, into.size() * sizeof(float));
  return true;
}

// The detector reads every array by the model's dimensions, so a file whose arrays do not
// have those sizes is refused here rather than read out of bounds later.
bool check(const sonus_firered_vad& m) {
  struct Need {
    const char* what;
    const std::vector<float>* v;
    long long size;
    bool optional;
  };
  // Widened to 64 bits before multiplying, so that large dimensions from the file cannot wrap
  // around and match a small array.
  const long long H = m.H, P = m.P, idim = m.idim;
  // idim has to equal kBands because the filterbank writes rows of kBands values while the network
  // steps through them by idim.
  if (m.R < 1 || m.H < 1 || m.P < 1 || m.N1 < 0 || m.N2 < 0 || m.S1 < 0 || m.S2 < 0 || m.idim != kBands) {
    FV_LOG("unsupported dimensions R=%d H=%d P=%d N1=%d N2=%d S1=%d S2=%d idim=%d", m.R, m.H, m.P, m.N1, m.N2, m.S1,
           m.S2, m.idim);
    return false;
  }
  // Biases may be missing and count as zero. A filter may be missing only when its tap count is 0,
  // and the deviations only when the means are missing too.
  std::vector<Need> needs = {
      {"dfsmn.fc1.0.weight", &m.fc1_weight, H * idim, false},
      {"dfsmn.fc1.0.bias", &m.fc1_bias, H, true},
      {"dfsmn.fc2.0.weight", &m.fc2_weight, P * H, false},
      {"dfsmn.fc2.0.bias", &m.fc2_bias, P, true},
      {"dfsmn.fsmn1.lookback_filter.weight", &m.lookback, P * m.N1, m.N1 == 0},
      {"dfsmn.fsmn1.lookahead_filter.weight", &m.lookahead, P * m.N2, m.N2 == 0},
      {"dfsmn.dnns.0.weight", &m.dnn_weight, H * P, false},
      {"dfsmn.dnns.0.bias", &m.dnn_bias, H, true},
      {"out.weight", &m.out_weight, H, false},
      {"out.bias", &m.out_bias, 1, true},
      {"cmvn.mean", &m.cmvn_mean, idim, true},
      {"cmvn.std", &m.cmvn_std, idim, m.cmvn_mean.empty()},
  };
  for (const firered_vad_block& b : m.blocks) {
    needs.push_back({"block widening weight", &b.fc1_weight, H * P, false});
    needs.push_back({"block widening bias", &b.fc1_bias, H, true});
    needs.push_back({"block projection weight", &b.fc2_weight, P * H, false});
    needs.push_back({"block look-back filter", &b.lookback, P * m.N1, m.N1 == 0});
    needs.push_back({"block look-ahead filter", &b.lookahead, P * m.N2, m.N2 == 0});
  }
  for (const Need& n : needs) {
    // Being optional excuses only absence; an array that is present must still have the exact
    // size.
    if (n.v->empty() && n.optional) continue;
    if (static_cast<long long>(n.v->size()) != n.size) {
      FV_LOG("%s has %zu values, expected %lld", n.what, n.v->size(), n.size);
      return false;
    }
  }
  return true;
}

// Returns a model that the caller owns, or null on failure. The dimensions are read first, because
// R decides how many blocks of tensors to look for.
sonus_firered_vad* load(const char* path) {
  if (!path) {
    FV_LOG("no model path");
    return nullptr;
  }
  auto model = std::make_unique<sonus_firered_vad>();
  gguf_context* meta = core_gguf_open_metadata(path);
  if (!meta) return nullptr;
  const std::pair<const char*, int32_t*> keys[] = {
      {"firered_vad.R", &model->R},   {"firered_vad.H", &model->H},       {"firered_vad.P", &model->P},
      {"firered_vad.N1", &model->N1}, {"firered_vad.N2", &model->N2},     {"firered_vad.S1", &model->S1},
      {"firered_vad.S2", &model->S2}, {"firered_vad.idim", &model->idim}, {"firered_vad.odim", &model->odim},
  };
  for (const auto& [key, field] : keys) {
    *field = static_cast<int32_t>(core_gguf_get_u32(meta, key, static_cast<uint32_t>(*field)));
  }
  // Freed before the range test so that the early return does not leak it.
  gguf_free(meta);
  // Tested ahead of check, since R - 1 sizes the block list below and R = 0 would turn into an
  // enormous unsigned count.
  if (model->R < 1 || model->R > 4096) {
    FV_LOG("unsupported layer count R=%d", model->R);
    return nullptr;
  }

  // Needed only while loading: the tensors are copied into vectors and the network runs on those.
  ggml_backend_t backend = ggml_backend_init_best();
  if (!backend) {
    FV_LOG("no compute backend");
    return nullptr;
  }
  sonus_tensor_map map;
  if (!core_gguf_load_weights(path, backend, "firered_vad", map)) {
    ggml_backend_free(backend);
    return nullptr;
  }
  sonus_firered_vad& m = *model;
  // R counts the first memory layer as well, so R = 8 gives seven blocks, numbered 0 to 6 in the
  // tensor names.
  m.blocks.resize(static_cast<size_t>(m.R - 1));
  bool ok = take(map, "dfsmn.fc1.0.weight", m.fc1_weight) && take(map, "dfsmn.fc1.0.bias", m.fc1_bias) &&
            take(map, "dfsmn.fc2.0.weight", m.fc2_weight) && take(map, "dfsmn.fc2.0.bias", m.fc2_bias) &&
            take(map, "dfsmn.fsmn1.lookback_filter.weight", m.lookback) &&
            take(map, "dfsmn.fsmn1.lookahead_filter.weight", m.lookahead);
  for (size_t d = 0; ok && d < m.blocks.size(); ++d) {
    firered_vad_block& b = m.blocks[d];
    char name[128];
    auto block = [&](const char* suffix, std::vector<float>& into) {
      std::snprintf(name, sizeof name, "dfsmn.fsmns.%zu.%s", d, suffix);
      return take(map, name, into);
    };
    ok = block("fc1.0.weight", b.fc1_weight) && block("fc1.0.bias", b.fc1_bias) && block("fc2.weight", b.fc2_weight) &&
         block("fsmn.lookback_filter.weight", b.lookback) && block("fsmn.lookahead_filter.weight", b.lookahead);
  }
  ok = ok && take(map, "dfsmn.dnns.0.weight", m.dnn_weight) && take(map, "dfsmn.dnns.0.bias", m.dnn_bias) &&
       take(map, "out.weight", m.out_weight) && take(map, "out.bias", m.out_bias) &&
       take(map, "cmvn.mean", m.cmvn_mean) && take(map, "cmvn.std", m.cmvn_std);
  // Buffers go before the backend they were loaded with, and both go before `ok` is examined, so a
  // refused model leaks neither.
  core_gguf_release_buffers(map);
  ggml_backend_free(backend);
  if (!ok || !check(m)) return nullptr;
  return model.release();
}

// Returns 0 on success and -1 on failure, in which case the two outputs are not written. Input too
// short for one frame is a failure, while audio without speech is a success with no spans.
int detect(const sonus_firered_vad* model, const float* samples, int32_t n_samples, float** out_spans,
           int32_t* out_count, float threshold, float min_speech_s, float min_silence_s) {
  if (!model || !samples || n_samples < 1 || !out_spans || !out_count) return -1;
  const int frames = frame_count(n_samples);
  if (frames == 0) return -1;
  // The features are made block by block as the network asks for them, so memory stays
  // bounded by the block, not by the length of the audio.
  const Filterbank& bank = filterbank();
  std::vector<float> probs(static_cast<size_t>(frames));
  float first_feats[3] = {0, 0, 0};
  Network net(*model);
  net.run(
      frames,
      [&](int first, int count, float* out) {
        bank.frames(samples, n_samples, first, count, out);
        normalise(*model, out, count);
        // Taken after normalisation, so the debug line shows what the network receives.
        if (first == 0) std::copy_n(out, 3, first_feats);
      },
      probs.data());

  if (debug_enabled()) {
    float max_p = 0.0f, sum = 0.0f;
    int speech = 0;
    for (float p : probs) {
      max_p = std::max(max_p, p);
      sum += p;
      // Counts against a fixed 0.3, whatever threshold the caller passed.
      speech += p > 0.3f;
    }
    std::fprintf(stderr, "firered_vad: %d frames, max_prob=%.4f, mean_prob=%.4f, speech(>0.3)=%d\n", frames, max_p,
                 sum / static_cast<float>(frames), speech);
    auto pr = [&](int i) { return i < frames ? probs[i] : 0.0f; };  // absent frames print as 0
    std::fprintf(stderr, "  fbank[0,:3]=[%.2f,%.2f,%.2f] prob[0:5]=[%.4f,%.4f,%.4f,%.4f,%.4f]\n", first_feats[0],
                 first_feats[1], first_feats[2], pr(0), pr(1), pr(2), pr(3), pr(4));
  }

  const auto found = spans(probs.data(), frames, threshold, min_speech_s, min_silence_s);
  // Stays null when no span was found, with a count of 0. Otherwise the block comes from malloc
  // and passes to the caller, who has to release it.
  float* block = nullptr;
  if (!found.empty()) {
    block = static_cast<float*>(std::malloc(found.size() * 2 * sizeof(float)));
    if (!block) return -1;
    for (size_t i = 0; i < found.size(); ++i) {
      // Spans lie as start, end, start, end: two spans take four floats, while the count reported
      // is 2.
      block[2 * i] = found[i].first;
      block[2 * i + 1] = found[i].second;
    }
  }
  *out_spans = block;
  *out_count = static_cast<int32_t>(found.size());
  return 0;
}

}  // namespace

}  // namespace firered_vad

extern "C" {

sonus_firered_vad* sonus_firered_vad_load(const char* path) {
  // Cleared first, so that an error found afterwards belongs to this call.
  sonus_log_clear_error();
  return sonus::guard<sonus_firered_vad*>("firered_vad", nullptr, [&] { return firered_vad::load(path); });
}

int sonus_firered_vad_detect(const sonus_firered_vad* model, const float* samples, int32_t n_samples, float** out_spans,
                             int32_t* out_count, float threshold, float min_speech_s, float min_silence_s) {
  sonus_log_clear_error();
  // Null samples skip this test and are turned down by detect with the same -1.
  if (samples && !sonus::samples_finite("firered_vad", samples, n_samples)) return -1;
  return sonus::guard("firered_vad", -1, [&] {
    return firered_vad::detect(model, samples, n_samples, out_spans, out_count, threshold, min_speech_s,
                               min_silence_s);
  });
}

}  // extern "C"
