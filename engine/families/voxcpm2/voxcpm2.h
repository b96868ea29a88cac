#pragma once
// voxcpm2: a speech-synthesis model of four transformer stacks (TSLM with the token table,
// RALM, LocEnc and LocDiT with time and step embeddings), the projections between them, an
// fsq projection pair, a stop head and an audio VAE decoder. Loaded and released only; the
// context holds what a synthesis run would start from, key/value caches included.

#include <cstdint>

struct voxcpm2_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // above 0: summaries and notices
  bool use_gpu = false;
  bool flash_attn = true;         // kept only
  int32_t reserved_int_a = 10;    // kept only; below 1: 10
  float reserved_float = 2.0f;    // kept only; not above 0: 2.0
  int32_t reserved_int_b = 2000;  // kept only; below 1: 2000
  int32_t reserved_int_c = 0;     // kept only
};

struct voxcpm2_context;

voxcpm2_context_params voxcpm2_context_default_params();
// A loaded model, or null (a null path; otherwise after at least one "voxcpm2: ..." line).
voxcpm2_context* voxcpm2_init_from_file(const char* path, voxcpm2_context_params params);
// Leaves the family's shared CPU backend alive for the next load.
void voxcpm2_free(voxcpm2_context* ctx);
// Settings, stacks, vocabulary, caches, the bound and missing tensors and the backends as
// JSON (malloc'd, freed with free); null for a null context.
char* voxcpm2_describe(voxcpm2_context* ctx);
