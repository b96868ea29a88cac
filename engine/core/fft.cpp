#include "engine/core/fft.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using R = core_fft_rounding;

constexpr double kPi = 3.14159265358979323846;

// Odd parts up to this size get a precomputed matrix of twiddles; larger ones (no front end
// uses them) are summed with the table index computed on the fly.
constexpr int kMatrixLimit = 64;

// (cos, sin) pairs of -2π·m/n for m < n.
std::vector<float> table(int n, R rounding) {
  std::vector<float> t(2 * static_cast<size_t>(n));
  for (int m = 0; m < n; ++m) {
    if (rounding == R::single_angle) {
      const auto angle = static_cast<float>(2.0 * kPi * m / n);
      t[2 * m] = std::cos(angle);
      t[2 * m + 1] = -std::sin(angle);
    } else {
      const double a = -2.0 * kPi * m / n;
      t[2 * m] = static_cast<float>(std::cos(a));
      t[2 * m + 1] = static_cast<float>(std::sin(a));
    }
  }
  if (rounding == R::recurrence && n % 2 == 0) {
    // the butterflies read only the first half
    const float wr = t[2], wi = t[3];
    float cr = 1.0f, ci = 0.0f;
    for (int m = 0; m < n / 2; ++m) {
      t[2 * m] = cr;
      t[2 * m + 1] = ci;
      const float nr = cr * wr - ci * wi;
      ci = cr * wi + ci * wr;
      cr = nr;
    }
  }
  return t;
}

// Everything a size needs, computed once and then only read. n = odd · 2^levels: the
// samples are split into even and odd halves while the size is even (decimation in time),
// the odd-sized parts are summed directly, and the halves are joined by butterflies that
// use the twiddles of their own size. Each value is formed by the same operations in the
// same order as the recursive halving would, so every rounding mode keeps its bits.
struct Plan {
  int n = 0, odd = 0, levels = 0;
  int bins = 0;              // bins summed per odd part; the rest are conjugates
  std::vector<int> offsets;  // first sample of each odd part, in output order
  std::vector<float> odd_table;
  std::vector<float> cos_jk, sin_jk;  // odd ≤ kMatrixLimit: [j·bins + k]
  std::vector<std::vector<float>> wr, wi;  // per joining level: twiddles of size odd·2^(l+1)
};

Plan make_plan(int n, R rounding) {
  Plan p;
  p.n = n;
  p.odd = n;
  while (p.odd % 2 == 0) {
    p.odd /= 2;
    ++p.levels;
  }
  const int parts = 1 << p.levels;
  p.offsets.resize(static_cast<size_t>(parts));
  for (int q = 0; q < parts; ++q) {
    int r = 0;
    for (int b = 0; b < p.levels; ++b)
      if (q & (1 << b)) r |= 1 << (p.levels - 1 - b);
    p.offsets[q] = r;
  }
  const int m = p.odd;
  // Real samples make X_(m-k) the conjugate of X_k, so half the bins suffice, except where
  // the single-angle table is not symmetric and every bin is summed.
  p.bins = rounding == R::single_angle || m == 1 ? m : m / 2 + 1;
  p.odd_table = table(m, rounding);
  if (m <= kMatrixLimit) {
    p.cos_jk.resize(static_cast<size_t>(m) * p.bins);
    p.sin_jk.resize(p.cos_jk.size());
    for (int j = 0; j < m; ++j)
      for (int k = 0; k < p.bins; ++k) {
        const int at = j * k % m;
        p.cos_jk[static_cast<size_t>(j) * p.bins + k] = p.odd_table[2 * at];
        p.sin_jk[static_cast<size_t>(j) * p.bins + k] = p.odd_table[2 * at + 1];
      }
  }
  for (int l = 0, s = 2 * m; l < p.levels; ++l, s *= 2) {
    const std::vector<float> t = table(s, rounding);
    std::vector<float> wr(static_cast<size_t>(s / 2)), wi(static_cast<size_t>(s / 2));
    for (int k = 0; k < s / 2; ++k) {
      wr[k] = t[2 * k];
      wi[k] = t[2 * k + 1];
    }
    p.wr.push_back(std::move(wr));
    p.wi.push_back(std::move(wi));
  }
  return p;
}

// Plans are made once per size and rounding and shared read-only by every thread; the last
// one a thread used is remembered so the lock is taken only when the size changes.
const Plan& plan(int n, R rounding) {
  thread_local const Plan* last[3] = {};
  const Plan*& mine = last[static_cast<int>(rounding)];
  if (mine && mine->n == n) return *mine;
  static std::mutex mu;
  static std::map<std::pair<int, R>, std::unique_ptr<const Plan>> plans;
  std::lock_guard lock(mu);
  auto& slot = plans[{n, rounding}];
  if (!slot) slot = std::make_unique<const Plan>(make_plan(n, rounding));
  mine = slot.get();
  return *mine;
}

// One odd-sized part: x[j·stride] for j < m into re/im[0, m).
template <R rounding>
void odd_part(const Plan& p, const float* x, int stride, float* re, float* im) {
  const int m = p.odd, bins = p.bins;
  if (m == 1) {
    re[0] = x[0];
    im[0] = 0.0f;
    return;
  }
  if (!p.cos_jk.empty()) {
    // Bins side by side, samples in order: each bin's sum keeps its order and the loop over
    // bins vectorises.
    for (int k = 0; k < bins; ++k) re[k] = im[k] = 0.0f;
    for (int j = 0; j < m; ++j) {
      const float v = x[static_cast<size_t>(j) * stride];
      const float* c = p.cos_jk.data() + static_cast<size_t>(j) * bins;
      const float* s = p.sin_jk.data() + static_cast<size_t>(j) * bins;
      for (int k = 0; k < bins; ++k) {
        re[k] += v * c[k];
        im[k] += v * s[k];
      }
    }
  } else {
    const float* tw = p.odd_table.data();
    for (int k = 0; k < bins; ++k) {
      float r = 0.0f, i = 0.0f;
      int at = 0;  // j·k mod m
      for (int j = 0; j < m; ++j) {
        const float v = x[static_cast<size_t>(j) * stride];
        r += v * tw[2 * at];
        i += v * tw[2 * at + 1];
        at += k;
        if (at >= m) at -= m;
      }
      re[k] = r;
      im[k] = i;
    }
  }
  for (int k = bins; k < m; ++k) {
    re[k] = re[m - k];
    im[k] = -im[m - k];
  }
}

// Four floats as one value (GCC and Clang vector extension): element-wise operations, so
// every lane rounds as the scalar code would.
typedef float v4 __attribute__((vector_size(16)));

// Bin k of L·V odd parts side by side (vectors of L floats): the accumulators stay in
// registers over the samples.
template <class Vec, int V>
inline __attribute__((always_inline)) void odd_bins(const Plan& p, const float* xs, int q0, float* ar, float* ai) {
  constexpr int L = sizeof(Vec) / sizeof(float);
  const int parts = 1 << p.levels, m = p.odd, bins = p.bins;
  for (int k = 0; k < bins; ++k) {
    Vec r[V] = {}, i[V] = {};
    for (int j = 0; j < m; ++j) {
      const float c = p.cos_jk[static_cast<size_t>(j) * bins + k], s = p.sin_jk[static_cast<size_t>(j) * bins + k];
      const float* v = xs + static_cast<size_t>(j) * parts + q0;
      for (int q = 0; q < V; ++q) {
        Vec x;
        std::memcpy(&x, v + L * q, sizeof x);
        r[q] += x * c;
        i[q] += x * s;
      }
    }
    for (int q = 0; q < V; ++q) {
      std::memcpy(ar + static_cast<size_t>(k) * parts + q0 + L * q, &r[q], sizeof(Vec));
      std::memcpy(ai + static_cast<size_t>(k) * parts + q0 + L * q, &i[q], sizeof(Vec));
    }
  }
}

void odd_bins_sse(const Plan& p, const float* xs, float* ar, float* ai) {
  const int parts = 1 << p.levels;
  if (parts == 4) {
    odd_bins<v4, 1>(p, xs, 0, ar, ai);
  } else if (parts == 8) {
    odd_bins<v4, 2>(p, xs, 0, ar, ai);
  } else {
    for (int q0 = 0; q0 < parts; q0 += 16) odd_bins<v4, 4>(p, xs, q0, ar, ai);
  }
}

#if defined(__x86_64__)
// Eight lanes where the processor has them. No fused multiply-add (AVX alone has none), so
// every lane still rounds as the scalar code would.
typedef float v8 __attribute__((vector_size(32)));

__attribute__((target("avx"))) void odd_bins_avx(const Plan& p, const float* xs, float* ar, float* ai) {
  const int parts = 1 << p.levels;
  if (parts < 16) return odd_bins_sse(p, xs, ar, ai);
  for (int q0 = 0; q0 < parts; q0 += 16) odd_bins<v8, 2>(p, xs, q0, ar, ai);
}

const bool kHaveAvx = __builtin_cpu_supports("avx");
#endif

// All odd parts at once, parts side by side: the same sums as odd_part, each in the same
// order, with the loop over parts vectorised (400 = 16 parts of 25).
void odd_parts_together(const Plan& p, const float* x, float* re, float* im) {
  const int parts = 1 << p.levels, m = p.odd, bins = p.bins;
  thread_local std::vector<float> scratch;
  const size_t n = static_cast<size_t>(p.n);
  if (scratch.size() < n + 2 * static_cast<size_t>(bins) * parts) scratch.resize(n + 2 * static_cast<size_t>(bins) * parts);
  float* xs = scratch.data();  // sample j of part q at [j·parts + q]
  float* ar = xs + n;          // bin k of part q at [k·parts + q]
  float* ai = ar + static_cast<size_t>(bins) * parts;
  for (int j = 0; j < m; ++j)
    for (int q = 0; q < parts; ++q) xs[static_cast<size_t>(j) * parts + q] = x[static_cast<size_t>(j) * parts + p.offsets[q]];
#if defined(__x86_64__)
  if (kHaveAvx) {
    odd_bins_avx(p, xs, ar, ai);
  } else {
    odd_bins_sse(p, xs, ar, ai);
  }
#else
  odd_bins_sse(p, xs, ar, ai);
#endif
  for (int q = 0; q < parts; ++q) {
    float* pr = re + static_cast<size_t>(q) * m;
    float* pi = im + static_cast<size_t>(q) * m;
    for (int k = 0; k < bins; ++k) {
      pr[k] = ar[static_cast<size_t>(k) * parts + q];
      pi[k] = ai[static_cast<size_t>(k) * parts + q];
    }
    for (int k = bins; k < m; ++k) {
      pr[k] = pr[m - k];
      pi[k] = -pi[m - k];
    }
  }
}

// One joining level: pairs of parts of h values into parts of 2h. H > 0 fixes h at compile
// time so the short levels of a power of two are unrolled.
template <R rounding, int H>
void join(const float* __restrict wr, const float* __restrict wi, int n, int h, float* re, float* im) {
  if constexpr (H > 0) h = H;
  for (int b = 0; b < n; b += 2 * h) {
    // the four runs never overlap, which lets the loop vectorise
    float *__restrict er = re + b, *__restrict ei = im + b, *__restrict or_ = re + b + h, *__restrict oi = im + b + h;
    for (int k = 0; k < h; ++k) {
      const float a = er[k], c = ei[k], o = or_[k], d = oi[k];
      if constexpr (rounding == R::single_angle) {
        er[k] = a + wr[k] * o - wi[k] * d;
        ei[k] = c + wr[k] * d + wi[k] * o;
        or_[k] = a - wr[k] * o + wi[k] * d;
        oi[k] = c - wr[k] * d - wi[k] * o;
      } else {
        const float tr = wr[k] * o - wi[k] * d, ti = wr[k] * d + wi[k] * o;
        er[k] = a + tr;
        ei[k] = c + ti;
        or_[k] = a - tr;
        oi[k] = c - ti;
      }
    }
  }
}

// The transform into split real and imaginary arrays of n values each.
template <R rounding>
void run(const Plan& p, const float* x, float* re, float* im) {
  const int parts = 1 << p.levels, m = p.odd;
  if (m == 1) {
    for (int q = 0; q < parts; ++q) {
      re[q] = x[p.offsets[q]];
      im[q] = 0.0f;
    }
  } else if (parts >= 4 && !p.cos_jk.empty()) {
    odd_parts_together(p, x, re, im);
  } else {
    for (int q = 0; q < parts; ++q)
      odd_part<rounding>(p, x + p.offsets[q], parts, re + static_cast<size_t>(q) * m, im + static_cast<size_t>(q) * m);
  }
  for (int l = 0, h = m; l < p.levels; ++l, h *= 2) {
    const float* wr = p.wr[l].data();
    const float* wi = p.wi[l].data();
    switch (h) {
      case 1:
        join<rounding, 1>(wr, wi, p.n, h, re, im);
        break;
      case 2:
        join<rounding, 2>(wr, wi, p.n, h, re, im);
        break;
      case 4:
        join<rounding, 4>(wr, wi, p.n, h, re, im);
        break;
      default:
        join<rounding, 0>(wr, wi, p.n, h, re, im);
    }
  }
}

void transform(const float* in, int n, float* out, R rounding, float* re, float* im) {
  const Plan& p = plan(n, rounding);
  switch (rounding) {
    case R::exact:
      run<R::exact>(p, in, re, im);
      break;
    case R::recurrence:
      run<R::recurrence>(p, in, re, im);
      break;
    case R::single_angle:
      run<R::single_angle>(p, in, re, im);
      break;
  }
  for (int k = 0; k < n; ++k) {
    out[2 * k] = re[k];
    out[2 * k + 1] = im[k];
  }
}

}  // namespace

void core_fft(float* in, int n, float* out) {
  if (n > 0) transform(in, n, out, R::exact, out + 2 * static_cast<size_t>(n), out + 3 * static_cast<size_t>(n));
}

void core_fft_real(const float* in, int n, float* out, core_fft_rounding rounding) {
  if (n <= 0) return;
  thread_local std::vector<float> scratch;
  if (scratch.size() < 2 * static_cast<size_t>(n)) scratch.resize(2 * static_cast<size_t>(n));
  transform(in, n, out, rounding, scratch.data(), scratch.data() + n);
}

void core_fft_scratch(const float* in, int n, float* out) { core_fft_real(in, n, out, R::exact); }
