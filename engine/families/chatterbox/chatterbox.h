#pragma once
// chatterbox: a speech-synthesis model of two stages, T3 (a decoder over text and speech
// tokens, in a Llama form or a GPT-2 form) and s3gen (audio). The T3 file is loaded and
// released with its tokenizer, voice encoder, precomputed conditioning and a seeded sampler
// state; s3gen only gets its placement.

#include <cstdint>

struct chatterbox_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // above 0: the summaries
  bool use_gpu = false;   // in the context's copy: s3gen on the GPU
  // generation settings, carried only (the GPT-2 form sets 2, 5, 6 and i32 1 its own way)
  float gen_f32_1 = 0.8f, gen_f32_2 = 0.5f, gen_f32_3 = 0.5f, gen_f32_4 = 1.2f, gen_f32_5 = 0.05f, gen_f32_6 = 1.0f;
  int32_t gen_i32_1 = 0, gen_i32_2 = 1000, gen_i32_3 = 10;
  bool flash_attn = true;  // carried only
};

struct chatterbox_context;

chatterbox_context_params chatterbox_context_default_params();
// A loaded T3 model, or null after at least one line on stderr.
chatterbox_context* chatterbox_init_from_file(const char* path, chatterbox_context_params params);
void chatterbox_free(chatterbox_context* ctx);
// Settings, tokenizer, sampler state, RoPE factors, the bound and missing tensors and the
// placement as JSON (malloc'd, freed with free).
char* chatterbox_describe(chatterbox_context* ctx);
