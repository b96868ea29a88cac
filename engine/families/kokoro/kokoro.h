#pragma once
// kokoro: a speech-synthesis model of a BERT-style text encoder ("bert."), a text encoder
// of convolutions and LSTMs ("text_enc."), a duration and prosody predictor ("pred.") and
// an iSTFT generator ("dec.gen."), with its token vocabulary. Loaded and released only.

#include <cstdint>

struct kokoro_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 1 or above: the summary and closing lines
  bool use_gpu = true;
  bool flash_attn = true;   // copied, not read
  float speed = 1.0f;       // copied, not read
  bool gen_on_gpu = false;  // the generator on the main backend (KOKORO_GEN_FORCE_METAL, KOKORO_GEN_GPU)
  char language[32] = "en-us";
};

struct kokoro_context;

// The defaults; reads KOKORO_GEN_FORCE_METAL and KOKORO_GEN_GPU into gen_on_gpu.
kokoro_context_params kokoro_context_default_params();
// A loaded model, or null after at least one "kokoro: ..." line on stderr.
kokoro_context* kokoro_init_from_file(const char* path, kokoro_context_params params);
// n below 1 (or a null context) changes nothing.
void kokoro_set_n_threads(kokoro_context* ctx, int n);
void kokoro_free(kokoro_context* ctx);
// Settings, lists, vocabulary, the checked tensors, backends and schedulers as JSON
// (malloc'd, freed with free).
char* kokoro_describe(kokoro_context* ctx);
