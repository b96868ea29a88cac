#pragma once
// A self-contained audio encoder that a model family can use instead of its own: it loads
// the encoder part of a GGUF model, makes log-mel features with the filters and window
// stored in the model, and runs three strided convolutions, a projection, sinusoidal
// positions, transformer layers over fixed chunks and a two-layer output projection,
// giving one embedding per audio token. Arrays it returns are malloc'd; free them with free.

#include <cstdint>
#include <vector>

struct audio_tower_params {
  uint32_t n_threads = 4;
  int32_t verbosity = 1;  // above 0: print the load report
  uint8_t use_gpu = 1;
  const char* tensor_prefix = nullptr;  // null or empty: "audio."
  const char* key_prefix = nullptr;     // null or empty: "audio_tower."
  int32_t dialect = 0;                  // 0 means 1, qwen_omni
};

struct audio_tower_context;

audio_tower_params audio_tower_default_params();

// A loaded tower, or null after an "audio_tower:" line on stderr. params may be null.
audio_tower_context* audio_tower_load(const char* path, const audio_tower_params* params);

// n_mels rows of n_frames log-mel values, or null.
float* audio_tower_mel(audio_tower_context* ctx, const float* samples, int n_samples, int* n_mels, int* n_frames);

// n_tokens rows of dim values (padding tokens included), or null.
float* audio_tower_encode(audio_tower_context* ctx, const float* mel, int n_mels, int n_frames, int* n_tokens,
                          int* dim);

void audio_tower_free(audio_tower_context* ctx);

// The attention mask over all tokens of `n_frames` mel frames (N × N, row-major, 0 allowed,
// -infinity masked). Window mode 1 keeps each real token inside its window of chunks and
// away from padding; any other mode allows everything.
std::vector<float> audio_tower_attention_mask(int n_frames, uint32_t n_window, uint32_t n_window_infer,
                                              uint32_t attn_window_mode, int* n_tokens);
