#pragma once
// sensevoice: four learned query rows (language, event, emotion, text normalisation) ahead
// of the LFR features, one pass of the scaled SANM stack, a CTC head and greedy decoding.
// Texts are malloc'd and freed by the caller with free.

#include <cstdint>

struct sensevoice_context_params {
  int32_t n_threads;  // below 1: 4
  int32_t verbosity;  // above 0: the load summary
  bool use_gpu;
};

struct sensevoice_context;

// {4, 1, true}
void sensevoice_context_default_params(sensevoice_context_params* out);
// A loaded model, or null after "sensevoice: ..." lines on stderr.
sensevoice_context* sensevoice_init_from_file(const char* path, sensevoice_context_params params);
// The text, or null on bad arguments or a failed allocation; too little audio gives "".
// `language` is a code ("zh", "en", "yue", "ja", "ko", "nospeech") or null for "auto".
char* sensevoice_transcribe(sensevoice_context* ctx, const float* pcm, int n_samples, const char* language,
                            bool use_itn);
void sensevoice_free(sensevoice_context* ctx);
