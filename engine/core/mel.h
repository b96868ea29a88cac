#pragma once
// The two shared audio front ends: a parameterised log-mel spectrogram (the family brings
// window, filters and FFT) and a fixed-pipeline filterbank (frame lengths in ms, the
// engine's FFT at a power-of-two size, DC removal, pre-emphasis, natural-log energies). Both run on the caller's
// thread (the log-mel also on n_threads); several threads may call them at once.

#include <cstdint>
#include <vector>

#include "engine/core/fft.h"

struct core_mel_params {
  int32_t n_fft = 400;
  int32_t hop_length = 160;
  int32_t win_length = 400;  // informative: the window's real length is passed separately
  int32_t n_mels = 80;
  int32_t log_mode = 1;           // 0 natural log, 1 log10, 2 none
  int32_t floor_mode = 1;         // 1: max(log_floor, v); other: v + log_floor
  int32_t magnitude = 0;          // 1: sqrt of the power
  int32_t norm_mode = 1;          // 0 per-bin standardisation, 1 clamp to global max, 2 clamp to fixed_max
  int32_t mel_major = 1;          // n_mels rows of n_frames, else n_frames rows of n_mels
  int32_t filters_bin_major = 0;  // filters are n_bins rows of n_mels, else n_mels rows of n_bins
  int32_t double_accumulate = 0;  // 1: mel projection sums in double
  float log_floor = 1e-10f;
  float fixed_max = 0.0f;
  uint8_t center = 1;
  uint8_t reflect_pad = 1;
  float preemphasis = 0.0f;
  uint8_t drop_last_frame = 0;
  uint8_t even_frames = 0;
  int32_t min_frames = 0;
  int32_t stack_frames = 0;
  int32_t n_threads = 1;  // frames shared out over this many threads; the result is the same
};

struct core_fbank_params {
  int32_t sample_rate = 16000;
  int32_t n_mels = 80;
  int32_t frame_length_ms = 25;
  int32_t frame_shift_ms = 10;
  float fmin = 20.0f;
  float fmax = 0.0f;  // <= 0: half the sample rate
  float preemphasis = 0.97f;
  float log_floor = 1.1920929e-07f;
  uint8_t remove_dc = 1;
  uint8_t scale_to_int16 = 1;
  uint32_t window_type = 1;  // 1 Hamming, other: Hann raised to 0.85
};

// A real-input FFT: reads n floats of `in`, writes complex values as (re, im) pairs to `out`.
// core_mel_spectrogram gives it an output of n complex values and uses the first n_bins.
using core_fft_fn = void (*)(const float* in, int n, float* out);

// n_mels × (n_fft/2 + 1) triangular weights on the 2595·log10(1 + f/700) scale; bin-major
// (n_bins rows of n_mels) when `bin_major`. fmax <= 0 means sample_rate / 2.
std::vector<float> core_mel_filterbank(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, bool bin_major);

// The non-zero span [lo, hi) of each filter row, so a projection skips the zeros. Adding a
// zero product leaves a sum unchanged, so the result is the same as the full sum.
struct core_filter_span {
  int lo = 0, hi = 0;
};
std::vector<core_filter_span> core_filter_spans(const float* filters, int n_mels, int n_bins, bool bin_major);

// n_mels rows of n_fft/2 + 1 weights on the 1127·ln(1 + f/700) scale.
std::vector<float> core_fbank_filterbank(int sample_rate, int n_fft, int n_mels, float fmin, float fmax);

// Log-mel features of `samples`; *n_frames receives the frame count (the group count with
// stack_frames). window_length must not exceed n_fft; `filters` is laid out as the
// params say, with n_bins frequency bins.
std::vector<float> core_mel_spectrogram(const float* samples, int n_samples, const float* window, int window_length,
                                        const float* filters, int n_bins, core_fft_fn fft,
                                        const core_mel_params& params, int* n_frames);

// n_frames rows of n_mels natural-log filterbank energies.
std::vector<float> core_fbank(const float* samples, int n_samples, const core_fbank_params& params, int* n_frames);
