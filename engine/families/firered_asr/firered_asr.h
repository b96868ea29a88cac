#pragma once
// firered-asr: an attention encoder-decoder recogniser with a CTC head. 80 log-mel
// filterbank features normalised by the file's statistics, two stride-2 convolutions, a
// conformer encoder with relative-position attention, and a transformer decoder searched
// greedily or with a beam; the CTC head decodes when the model has no decoder or the
// decoder's text is empty. Weights stay on the CPU; graphs run on the best device.

#include <cstdint>

#include "engine/sonus.h"

struct firered_asr_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 quiet; 1 information lines; 2 also debug lines
  bool use_gpu = true;
  int32_t beam_size = 3;
};

struct firered_asr_context;

firered_asr_context_params firered_asr_context_default_params();
// A loaded model, or null after "firered_asr: ..." lines on stderr.
firered_asr_context* firered_asr_init_from_file(const char* path, firered_asr_context_params params);
void firered_asr_free(firered_asr_context* ctx);

void firered_asr_set_beam_size(firered_asr_context* ctx, int n);  // below 1: 1 (greedy)

// Text, token ids and one probability per token of 16 kHz mono samples; freed with
// sonus_token_result_free. Null when nothing was recognised or a step failed.
sonus_token_result* firered_asr_transcribe(firered_asr_context* ctx, const float* samples, int n_samples);
// The stored token text ("▁" kept), owned by the context; null out of range.
const char* firered_asr_token_text(firered_asr_context* ctx, int id);
