#include "engine/core/fft.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

using R = core_fft_rounding;

constexpr double kPi = 3.14159265358979323846;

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

const float* twiddles(int n, R rounding) {
  thread_local std::unordered_map<int, std::vector<float>> tables[3];
  std::vector<float>& t = tables[static_cast<int>(rounding)][n];
  if (t.empty()) t = table(n, rounding);
  return t.data();
}

template <R rounding>
void transform(float* in, int n, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  const float* tw = twiddles(n, rounding);
  if (n % 2 == 1) {
    // Real samples make X_(n-k) the conjugate of X_k, so half the bins suffice, except where
    // the single-angle table is not symmetric and every bin is summed.
    const int last = rounding == R::single_angle ? n - 1 : n / 2;
    for (int k = 0; k <= last; ++k) {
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
      if (rounding != R::single_angle && k > 0) {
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
  transform<rounding>(sub_in, h, even);
  for (int j = 0; j < h; ++j) sub_in[j] = in[2 * j + 1];
  transform<rounding>(sub_in, h, odd_out);
  for (int k = 0; k < h; ++k) {
    const float wr = tw[2 * k], wi = tw[2 * k + 1];
    const float or_ = odd_out[2 * k], oi = odd_out[2 * k + 1];
    const float er = even[2 * k], ei = even[2 * k + 1];
    if constexpr (rounding == R::single_angle) {
      out[2 * k] = er + wr * or_ - wi * oi;
      out[2 * k + 1] = ei + wr * oi + wi * or_;
      out[2 * (k + h)] = er - wr * or_ + wi * oi;
      out[2 * (k + h) + 1] = ei - wr * oi - wi * or_;
    } else {
      const float tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
      out[2 * k] = er + tr;
      out[2 * k + 1] = ei + ti;
      out[2 * (k + h)] = er - tr;
      out[2 * (k + h) + 1] = ei - ti;
    }
  }
}

}  // namespace

void core_fft(float* in, int n, float* out) {
  if (n > 0) transform<R::exact>(in, n, out);
}

void core_fft_real(const float* in, int n, float* out, core_fft_rounding rounding) {
  if (n <= 0) return;
  thread_local std::vector<float> scratch_in, scratch_out;
  if (scratch_in.size() < 4 * static_cast<size_t>(n)) scratch_in.resize(4 * static_cast<size_t>(n));
  if (scratch_out.size() < 8 * static_cast<size_t>(n)) scratch_out.resize(8 * static_cast<size_t>(n));
  std::memcpy(scratch_in.data(), in, static_cast<size_t>(n) * sizeof(float));
  switch (rounding) {
    case R::exact:
      transform<R::exact>(scratch_in.data(), n, scratch_out.data());
      break;
    case R::recurrence:
      transform<R::recurrence>(scratch_in.data(), n, scratch_out.data());
      break;
    case R::single_angle:
      transform<R::single_angle>(scratch_in.data(), n, scratch_out.data());
      break;
  }
  std::memcpy(out, scratch_out.data(), 2 * static_cast<size_t>(n) * sizeof(float));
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
