#pragma once
// orpheus: a speech-synthesis family whose talker, a Llama-style decoder ("talker.blk.N."),
// emits audio tokens inside its text vocabulary; groups of them encode frames of a
// multi-codebook audio codec. Loaded and released only.

#include <cstdint>

struct orpheus_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // above 0: the summary
  bool use_gpu = false;
  float gen_f32 = 0.6f;  // carried only
  uint64_t seed = 0;     // 0: 0xdeadbeefcafebabe
  int32_t spare_i32 = 0;
  bool flash_attn = true;  // carried only
};

struct orpheus_context;

orpheus_context_params orpheus_context_default_params();
// A loaded model, or null after at least one line on stderr.
orpheus_context* orpheus_init_from_file(const char* path, orpheus_context_params params);
// A null context does nothing; n below 1 becomes 1.
void orpheus_set_n_threads(orpheus_context* ctx, int n);
void orpheus_free(orpheus_context* ctx);
// Settings, tokenizer, the bound and missing tensors and backends as JSON (malloc'd).
char* orpheus_describe(orpheus_context* ctx);
