#pragma once
// FireRedVAD: a small DFSMN speech detector over 80-band log filterbank features, one
// probability per 10 ms frame, and a duration state machine that turns the probabilities
// into speech spans in seconds. Weights are copied out of the GGUF file into host arrays
// at load; detection is plain loops on the calling thread, with no graph or backend.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/sonus_vad.h"

extern "C" {

// Null when the file cannot be read or does not hold a usable model (the cause is logged).
sonus_firered_vad* sonus_firered_vad_load(const char* path);

// 16 kHz mono samples in -1..1. On success (0) *out_spans gets a malloc'd array of
// (start, end) pairs in seconds, or null when there are none, and *out_count their number;
// the caller frees the array with free(). -1 on failure, with neither output written.
int sonus_firered_vad_detect(const sonus_firered_vad* model, const float* samples, int32_t n_samples, float** out_spans,
                             int32_t* out_count, float threshold, float min_speech_s, float min_silence_s);

}  // extern "C"

namespace firered_vad {

constexpr int kBands = 80;

// Frame count of n samples (25 ms windows every 10 ms); 0 when there is not enough audio.
int frame_count(int n_samples);

// T x 80 log filterbank features, frame-major.
std::vector<float> fbank(const float* samples, int n_samples);

// y[t] = x[t] * W^T + b for T rows of width `in`; `bias` may be empty.
void linear(const float* x, int rows, int in, const std::vector<float>& weight, const std::vector<float>& bias, int out,
            float* y);

// The memory layer over a T x P input: the input plus look-back taps (n1 of them, stride
// s1, the last on the current frame) and look-ahead taps (n2, stride s2, from one stride on).
void fsmn_memory(const float* x, int frames, int width, const std::vector<float>& lookback, int n1, int s1,
                 const std::vector<float>& lookahead, int n2, int s2, float* out);

// One speech probability per frame of the features (consumed: normalised in place).
std::vector<float> probabilities(const sonus_firered_vad& model, std::vector<float>& features, int frames);

// Speech spans (seconds) from per-frame probabilities, on a 10 ms grid.
std::vector<std::pair<float, float>> spans(const float* probs, int frames, float threshold, float min_speech_s,
                                           float min_silence_s);

}  // namespace firered_vad
