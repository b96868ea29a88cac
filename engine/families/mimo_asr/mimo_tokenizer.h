#pragma once
// The mimo audio tokenizer: 16 kHz PCM resampled to the tokenizer's rate, a log-mel
// spectrogram, two convolutions and a transformer with a skip connection, a learned 2x
// down-sampling, and eight residual quantiser stages: 25 frames of 8 codes per second with
// the default rate and hop. Its weights are a GGUF file of their own; mimo-asr is its only
// user. Lines on stderr begin with "mimo_tokenizer:".

#include <cstdint>
#include <vector>

struct mimo_tokenizer_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 1 or more: the load line
  bool use_gpu = true;
};

struct mimo_tokenizer_context;

// Frame-major lists (frames × d_model), filled only when asked for.
struct mimo_tokenizer_output {
  int32_t n_mel_frames = 0;
  int32_t n_conv_frames = 0;
  int32_t n_pool_frames = 0;
  std::vector<float> conv1, conv2, encoder, pooled;
};

constexpr int kMimoStages = 8;

mimo_tokenizer_params mimo_tokenizer_default_params();
// A loaded tokenizer, or null after its lines.
mimo_tokenizer_context* mimo_tokenizer_load(const char* path, const mimo_tokenizer_params* params);
void mimo_tokenizer_free(mimo_tokenizer_context* ctx);

// The frame counts are set whenever the spectrogram has frames, the lists only on success.
bool mimo_tokenizer_encode(mimo_tokenizer_context* ctx, const float* pcm, int32_t n_samples, mimo_tokenizer_output* out,
                           bool want_conv1, bool want_conv2, bool want_encoder, bool want_pooled);
// n_frames × 8 codes, frame-major; empty on failure.
std::vector<int32_t> mimo_tokenizer_quantize(mimo_tokenizer_context* ctx, const float* pooled, int32_t n_frames);
// The codes of 16 kHz audio in a malloc'd block (freed with free), or null; *n_frames is 0
// until it succeeds.
int32_t* mimo_tokenizer_encode_codes(mimo_tokenizer_context* ctx, const float* pcm, int32_t n_samples,
                                     int32_t* n_frames);

// The pieces of the front end, for tests and qdev.
// 16 kHz to `rate` by a rational polyphase low-pass filter.
std::vector<float> mimo_tokenizer_resample(const float* pcm, int n, int rate);
// n_mels rows of frames of the natural-log magnitude mel spectrogram; *n_frames its count.
std::vector<float> mimo_tokenizer_mel(mimo_tokenizer_context* ctx, const float* pcm, int n, int* n_frames);
void mimo_tokenizer_fft(const float* frame, int n, float* out);
