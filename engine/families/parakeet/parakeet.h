#pragma once
// parakeet: a FastConformer encoder followed by a transducer (an LSTM prediction network
// and a joint network, decoded greedily as TDT, which also predicts how many frames to
// advance, or as plain RNNT) or by a CTC head. Its words carry their own times, so callers
// need no forced alignment. Every result is owned by the caller (parakeet_result_free).

#include <cstdint>

struct parakeet_context_params {
  int32_t n_threads;  // below 1: 4
  int32_t flag;       // kept for the session; not read here
  int32_t verbosity;  // 0 quiet; 1 load lines
  int32_t use_gpu;
};

struct parakeet_context;

struct parakeet_token {
  int32_t id;
  char text[48];  // at most 47 bytes
  int64_t t0;     // centiseconds, offset included
  int64_t t1;
  float p;
};

struct parakeet_word {
  char text[64];  // at most 63 bytes
  int64_t t0;
  int64_t t1;
  float p;  // mean probability of its tokens
};

struct parakeet_result {
  char* text;
  parakeet_token* tokens;  // room for one entry at least
  int32_t n_tokens;
  parakeet_word* words;  // room for one entry at least
  int32_t n_words;
};

parakeet_context_params parakeet_context_default_params();
// A loaded model, or null after "parakeet: ..." lines on stderr.
parakeet_context* parakeet_init_from_file(const char* path, parakeet_context_params params);
void parakeet_free(parakeet_context* ctx);

// 16 kHz mono samples to text, tokens and words; times include `offset_cs`. Null on bad
// arguments or a failed step.
parakeet_result* parakeet_transcribe(parakeet_context* ctx, const float* samples, int n_samples, int64_t offset_cs);
void parakeet_result_free(parakeet_result* r);
