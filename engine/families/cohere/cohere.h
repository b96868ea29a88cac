#pragma once
// cohere-transcribe: an encoder-decoder recogniser. A conformer encoder with relative-position
// attention over log-mel features, a transformer decoder with cross-attention that writes
// the transcript after a fixed task prompt, greedy or beam decoding, and token times from a
// monotonic alignment of the decoder's cross-attention. Audio over 30 s is cut at quiet
// points and the pieces joined. Every result is owned by the caller (cohere_result_free).

#include <cstdint>
#include <vector>

struct cohere_context_params {
  int n_threads = 4;
  bool flash_attn = false;  // kept; the family does not consult it
  bool use_gpu = true;
  bool no_punctuation = false;  // "<|nopnc|>" instead of "<|pnc|>"
  bool diarize = false;         // "<|diarize|>" instead of "<|nodiarize|>"
  int verbosity = 1;            // 0 quiet; 1 load lines; 2 timings and the performance report
};

struct cohere_context;

struct cohere_token {
  int id = 0;          // for merged byte tokens, the first byte's id
  char text[64] = {};  // at most 63 bytes, never a cut character
  float p = 0.0f;
  int64_t t0 = 0;  // centiseconds, offset included
  int64_t t1 = 0;
};

struct cohere_result {
  char* text = nullptr;
  cohere_token* tokens = nullptr;  // null without tokens
  int n_tokens = 0;
};

cohere_context_params cohere_context_default_params();
// A loaded model, or null after "cohere: ..." lines on stderr.
cohere_context* cohere_init_from_file(const char* path, cohere_context_params params);
void cohere_free(cohere_context* ctx);

void cohere_set_beam_size(cohere_context* ctx, int n);               // below 1: 1
void cohere_set_repetition_penalty(cohere_context* ctx, float p);    // below 0: 0
void cohere_set_max_new_tokens(cohere_context* ctx, int n);          // below 1: no cap beyond the cache

// Transcribes 16 kHz mono samples; times include `offset_cs`. Null on failure. A null
// language means "en".
cohere_result* cohere_transcribe_ex(cohere_context* ctx, const float* samples, int n_samples, const char* language,
                                    int64_t offset_cs);
void cohere_result_free(cohere_result* r);

// Chunk bounds [start, end) for audio of `count` samples: pieces of at most `chunk`
// samples, each cut at the quietest `window`-sample stretch of the last `search` samples.
struct cohere_chunk {
  int64_t start = 0, end = 0;
};
std::vector<cohere_chunk> cohere_split_chunks(const float* samples, int64_t count, int64_t chunk, int64_t search,
                                              int64_t window);
