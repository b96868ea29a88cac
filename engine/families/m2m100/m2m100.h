#pragma once
// m2m100: a text translation model of a transformer encoder and decoder, each with a
// position table of its own, a shared token embedding and a table from language codes to
// language token ids. Loaded and released only, on the CPU. Its settings record also
// serves the t5 family.

#include <cstdint>

struct m2m100_context_params {
  int32_t n_threads = 4;  // kept only
  int32_t verbosity = 1;  // above 0: the summary line
  bool use_gpu = false;   // kept only: the family runs on the CPU
};

struct m2m100_context;

m2m100_context_params m2m100_context_default_params();
// A loaded model, or null after at least one line on stderr.
m2m100_context* m2m100_init_from_file(const char* path, m2m100_context_params params);
void m2m100_free(m2m100_context* ctx);
// Settings, vocabulary, language table, the bound and missing tensors and the backend as
// JSON (malloc'd, freed with free); null for a null context.
char* m2m100_describe(m2m100_context* ctx);
