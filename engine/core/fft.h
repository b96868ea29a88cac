#pragma once
// The engine's one FFT: X_k = Σ x_j e^(-2πi·jk/n) of n real samples in single precision, for
// any n ≥ 1. The samples are split into even and odd halves while n is even and summed
// directly once n is odd (a precomputed matrix for the small odd parts the front ends use:
// 25 of 400, 1 of 512). Twiddles are computed once per size and rounding and then shared
// read-only, so any number of threads may transform at once.

// How the transform rounds, so each front end keeps the features its models were made with
// bit for bit:
//   exact         twiddles cos/sin(-2π·k/n) in double, rounded once; an odd size sums half
//                 the bins and takes the rest as conjugates.
//   recurrence    as exact, with the butterflies' twiddles advanced from 1 by complex
//                 multiplication with the first (the filterbank front end's).
//   single_angle  twiddles of the angle rounded to single precision first, each butterfly
//                 output summed left to right, every bin of an odd size summed (whisper's
//                 log-mel).
enum class core_fft_rounding { exact, recurrence, single_angle };

// Reads n samples from `in`, writes n complex values as (re, im) pairs to `out` (2n floats).
// Scratch is per thread.
void core_fft_real(const float* in, int n, float* out, core_fft_rounding rounding = core_fft_rounding::exact);

// The exact transform with the caller's scratch: `in` holds the n samples (callers give at
// least 4n floats), `out` holds at least 8n floats (the rest is overwritten) and receives
// the n complex values in its first 2n.
void core_fft(float* in, int n, float* out);

// core_fft as a core_fft_fn: the scratch it needs is kept per thread and grown on demand, so
// front ends on several threads share nothing.
void core_fft_scratch(const float* in, int n, float* out);
