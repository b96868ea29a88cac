#pragma once
// indextts: the autoregressive part of a speech-synthesis model, a GPT-2-style transformer
// over text and mel-code tokens ("gpt.h.N."), its embeddings and position tables, the final
// norm, the mel-code head and the text tokenizer. Loaded and released only.

#include <cstdint>

struct indextts_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;
  bool use_gpu = false;
  // generation settings, copied and not read by the load
  int32_t gen_a = 0;
  float gen_b = 0.8f;
  int32_t gen_c = 30;
  float gen_d = 10.0f;
  int32_t gen_e = 600;
  uint64_t seed = 0;  // not 0: replaces the context's sampler seed
};

struct indextts_context;

indextts_context_params indextts_context_default_params();
// A loaded model, or null after at least one line on stderr.
indextts_context* indextts_init_from_file(const char* path, indextts_context_params params);
void indextts_free(indextts_context* ctx);
// Settings, tokenizer, the bound and missing tensors and backends as JSON (malloc'd).
char* indextts_describe(indextts_context* ctx);
