#pragma once
// paraformer: LFR features with CMVN, a SANM encoder, the CIF predictor that integrates
// encoder frames into one embedding per token, and a decoder that gives every token at once.
// Always on the CPU. Texts are malloc'd and freed by the caller with free.

#include <cstdint>

struct paraformer_context_params {
  int32_t n_threads;  // below 1: 4
  int32_t verbosity;  // above 0: the load summary
  bool flash_attn;
};

struct paraformer_context;

// {4, 0, true}
void paraformer_context_default_params(paraformer_context_params* out);
// A loaded model, or null after "paraformer: ..." lines on stderr.
paraformer_context* paraformer_init_from_file(const char* path, paraformer_context_params params);
// The text, or null on bad arguments or a failed allocation; an input without tokens gives "".
char* paraformer_transcribe(paraformer_context* ctx, const float* pcm, int n_samples);
void paraformer_free(paraformer_context* ctx);
