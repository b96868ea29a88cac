#pragma once
// funasr: a SANM audio encoder, an audio adaptor to the width of a language model, and a
// decoder-only language model that writes the transcript after a chat prompt in which the
// adaptor's frames stand in for placeholder tokens. Strings it returns are malloc'd and
// freed by the caller with free.

#include <cstdint>

struct funasr_context_params {
  int32_t n_threads = 4;     // below 1: 4
  int32_t verbosity = 1;     // 1 or more: the load line and the fused-QKV line
  bool use_gpu = true;       // false: both backends are CPU backends
  float temperature = 0.0f;  // 0 or below: arg-max decoding
};

struct funasr_context;

funasr_context_params funasr_context_default_params();
// A loaded model, or null after "funasr: ..." lines on stderr.
funasr_context* funasr_init_from_file(const char* path, const funasr_context_params* params);
void funasr_free(funasr_context* ctx);

// The transcript of 16 kHz mono PCM (malloc'd; "" when the audio yields nothing), or null
// for a null context or PCM, fewer than one sample, or no memory.
char* funasr_transcribe(funasr_context* ctx, const float* pcm, int n_samples);
