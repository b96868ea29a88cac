#pragma once
// qwen3-tts: one GGUF file with a Qwen3-style talker that turns text into codec tokens, a
// small code predictor that fills in the remaining code groups of each codec frame, and an
// optional ECAPA-TDNN speaker encoder. Loaded and released only: the context holds what a
// synthesis run would start from (dimensions, vocabulary, bound weights, host copies of the
// embedding tables, the caches and the scheduler memory of the code predictor's graph).

#include <cstdint>

struct qwen3_tts_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // above 0: summary lines
  bool use_gpu = true;
  int32_t spare_a = 0;  // carried only
  uint64_t spare_b = 0;
  int32_t spare_c = 0;
  bool flash_attn = true;  // carried only
};

struct qwen3_tts_context;

qwen3_tts_context_params qwen3_tts_context_default_params();
// A loaded model, or null after at least one "qwen3_tts: ..." line on stderr.
qwen3_tts_context* qwen3_tts_init_from_file(const char* path, qwen3_tts_context_params params);
void qwen3_tts_free(qwen3_tts_context* ctx);
// Settings, vocabulary, bound and missing tensors, fusion, pin, caches and backends as JSON
// (malloc'd, freed with free); null for a null context.
char* qwen3_tts_describe(qwen3_tts_context* ctx);
