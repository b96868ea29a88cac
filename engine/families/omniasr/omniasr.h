#pragma once
// omniasr recognisers: a convolutional feature encoder over the raw waveform, a grouped
// positional convolution and a transformer encoder, then either a CTC head (text straight
// from the frames) or a decoder-only language model that writes the transcript after a
// prompt of the projected frames, in segments of at most 15 s. One GGUF layout holds both
// kinds; "omniasr.model_type" says which.

#include <cstdint>

#include "engine/sonus.h"

struct omniasr_context;

struct omniasr_context_params {
  int32_t n_threads = 4;           // below 1 means 4
  int32_t max_new_tokens = 512;    // LLM tokens per segment; below 1 means 512
  int32_t verbosity = 1;           // 0 silent, 1 load and progress, 2+ tokens, statistics, report
  const char* language = nullptr;  // LLM prompt language ("de" or "deu_Latn"); null: the default
  bool use_gpu = true;
  float temperature = 0.0f;  // above 0 the LLM samples
  int32_t beam_size = 1;
};

omniasr_context_params omniasr_context_default_params();
// A new context, or null after lines on standard error ("omniasr: ...").
omniasr_context* omniasr_init_from_file(const char* path, const omniasr_context_params* params);
void omniasr_free(omniasr_context* ctx);
void omniasr_set_beam_size(omniasr_context* ctx, int n);  // n <= 0 sets 1
// The piece of `id` (owned by the context; keeps the U+2581 word mark), "" out of range.
const char* omniasr_token_text(const omniasr_context* ctx, int id);

// The transcript (malloc'd; free it) of 16 kHz mono samples, or null: bad arguments, input
// shorter than the first convolution, a failed graph or an empty transcript.
char* omniasr_transcribe(omniasr_context* ctx, const float* samples, int n_samples);
// LLM models only (null at once for CTC models): the transcript with its token ids and
// probabilities; free with sonus_token_result_free.
sonus_token_result* omniasr_transcribe_tokens(omniasr_context* ctx, const float* samples, int n_samples);
