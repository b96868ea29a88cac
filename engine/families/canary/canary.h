#pragma once
// canary: a FastConformer encoder and a transformer decoder that writes text after a prompt
// naming the source and target language, greedily (with token times from the decoder's
// cross-attention) or by branched beam search. Results are parakeet_result records whose
// token and word arrays hold canary_token and canary_word entries; free them with
// parakeet_result_free.

#include <cstdint>

#include "engine/families/parakeet/parakeet.h"

struct canary_context;

struct canary_token {
  int32_t id;
  char text[64];  // at most 63 bytes
  int64_t t0;     // centiseconds, offset included
  int64_t t1;
  float p;
};

struct canary_word {
  char text[64];
  int64_t t0;
  int64_t t1;
};

// A loaded model, or null after "canary: ..." lines on stderr.
canary_context* canary_init_from_file(const char* path, parakeet_context_params params);
void canary_free(canary_context* ctx);
void canary_set_beam_size(canary_context* ctx, int n);  // below 1: 1
int canary_token_id(const canary_context* ctx, const char* text);  // −1 when absent

// Null on bad arguments, a failed step, or a language without its prompt token.
parakeet_result* canary_transcribe(canary_context* ctx, const float* samples, int n_samples, const char* source,
                                   const char* target, bool punctuation, int64_t offset_cs);
inline const canary_token* canary_tokens(const parakeet_result* r) {
  return reinterpret_cast<const canary_token*>(r->tokens);
}
inline const canary_word* canary_words(const parakeet_result* r) {
  return reinterpret_cast<const canary_word*>(r->words);
}
