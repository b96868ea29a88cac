#pragma once
// moonshine: an encoder-decoder recogniser on raw 16 kHz samples. Three convolutions and a
// rotary transformer encoder make frames; a transformer decoder with cross-attention writes
// subword tokens, greedy or by branched beam search. The vocabulary is tokenizer.bin beside
// the model. Weights and compute stay on the CPU.

#include <cstdint>

#include "engine/sonus.h"

struct moonshine_params {
  const char* model_path = nullptr;
  const char* tokenizer_path = nullptr;  // null: tokenizer.bin in the model's folder
  int32_t n_threads = 0;                 // 0 or less: 4
};

struct moonshine_context;

// A loaded model, or null after lines on stderr naming the failing stage.
moonshine_context* moonshine_init_from_file(const char* model_path);
moonshine_context* moonshine_init_with_params(const moonshine_params& params);
void moonshine_free(moonshine_context* ctx);

void moonshine_set_n_threads(moonshine_context* ctx, int n);  // below 1: unchanged
void moonshine_set_beam_size(moonshine_context* ctx, int n);  // below 1: 1 (greedy)

// Token ids (end excluded), their probabilities and the text; freed with
// sonus_token_result_free. Null for no context, no samples, or a failed stage.
sonus_token_result* moonshine_transcribe(moonshine_context* ctx, const float* samples, int n_samples);
// One token's text, valid until the next call on this context; "" out of range.
const char* moonshine_token_text(moonshine_context* ctx, int id);
