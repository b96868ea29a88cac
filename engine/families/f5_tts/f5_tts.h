#pragma once
// f5-tts: a speech-synthesis model of a convolutional text encoder ("f5.text_blk."), a
// diffusion transformer solved as an ODE with guidance and sway sampling ("f5.blk.") and a
// convolutional vocoder ("voc."), in one file with its vocabulary. Loaded and released only,
// on the CPU.

#include <cstdint>

struct f5_tts_context_params {
  int32_t n_threads = 4;  // given to the CPU backend as it is
  int32_t verbosity = 1;  // above 0: the summaries
  bool use_gpu = false;   // not read
  int32_t seed = 42;
  int32_t ode_steps = 0;            // below 1: the file's
  float cfg_strength = 0.0f;        // not above 0: the file's
  float sway_sampling_coef = 0.0f;  // exactly 0: the file's
  float gen_f32 = 1.0f;             // carried only
};

struct f5_tts_context;

f5_tts_context_params f5_tts_context_default_params();
// A loaded model, or null after at least one line on stderr.
f5_tts_context* f5_tts_init_from_file(const char* path, f5_tts_context_params params);
void f5_tts_free(f5_tts_context* ctx);
// Model values, run settings, vocabulary, the bound and missing tensors as JSON (malloc'd).
char* f5_tts_describe(f5_tts_context* ctx);
