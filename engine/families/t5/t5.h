#pragma once
// t5: encoder-decoder text translation models of the T5 kind (MADLAD among them): RMS
// norms, gated feed-forward layers and relative attention position buckets, no position
// tables. Loaded and released only, on the CPU. The settings record is m2m100's.

#include "engine/families/m2m100/m2m100.h"

struct t5_context;

// A loaded model, or null after at least one "t5: ..." line on stderr. Settings from
// m2m100_context_default_params.
t5_context* t5_init_from_file(const char* path, m2m100_context_params params);
void t5_free(t5_context* ctx);
// Settings, vocabulary, special ids, the bound and missing tensors and the backend as JSON
// (malloc'd, freed with free); null for a null context.
char* t5_describe(t5_context* ctx);
