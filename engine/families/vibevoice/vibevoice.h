#pragma once
// vibevoice: two causal convolutional speech encoders (acoustic "at_enc", semantic
// "st_enc") over 24 kHz samples, two connectors into the language model's width whose sum
// takes the place of the speech placeholders in a fixed prompt, and a decoder-only language
// model that answers greedily. Arrays returned are malloc'd and freed by the caller with
// free; token results with sonus_token_result_free.

#include <cstdint>

#include "engine/sonus.h"

struct vibevoice_context_params {
  int32_t n_threads = 4;         // below 1: 4
  int32_t max_new_tokens = 512;  // below 1: 512
  int32_t verbosity = 1;         // 1: load and run lines; 2: also the first tokens
  bool use_gpu = true;
  int32_t reserved_a = 20;  // copied, not read
  int32_t reserved_b = 0;   // copied, not read
  bool flash_attn = true;   // copied, not read
};

struct vibevoice_context;

vibevoice_context_params vibevoice_context_default_params();
// A loaded model, or null after a line on stderr. Tensors are not checked here; a run checks
// those it uses.
vibevoice_context* vibevoice_init_from_file(const char* path, vibevoice_context_params params);
void vibevoice_free(vibevoice_context* ctx);

// The reply to 24 kHz mono samples, with the generated ids and their probabilities; null for
// no input, any failure, or an empty reply.
sonus_token_result* vibevoice_transcribe(vibevoice_context* ctx, const float* samples, int n);
// The stored (byte-level BPE) text of a token; "" outside the vocabulary.
const char* vibevoice_token_text(vibevoice_context* ctx, int id);
// Settings, vocabulary, the run's tensors (bound and missing), backends and cache as JSON.
char* vibevoice_describe(vibevoice_context* ctx);
