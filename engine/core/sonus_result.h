#pragma once
// Results and the routines that build them: token records, word grouping, whole-input
// segments, byte-level BPE token text and the 16 kHz to 24 kHz resampler.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sonus.h"

struct sonus_alternative {
  std::string text;
  float p = 0.0f;
};

struct sonus_token {
  std::string text;
  int64_t t0 = -1;
  int64_t t1 = -1;
  float p = -1.0f;
  std::vector<sonus_alternative> alternatives;
};

struct sonus_segment {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<sonus_token> tokens;  // the words, as the result's getters hand them out
  std::vector<sonus_token> pieces;  // the decoder's own tokens, when the words were grouped from them
};

struct sonus_result {
  std::vector<sonus_segment> segments;
};

// Hands the bytes of a token id back (owned by the family) and their length, or null.
using sonus_token_bytes_fn = const char* (*)(void* ctx, int id, int* out_len);

namespace sonus {

// Centiseconds spanned by n samples at 16 kHz, truncated toward zero.
int64_t duration_cs(int n_samples);

// Mean token probability over every segment; 0 without tokens.
double mean_token_p(const sonus_result& result);

// Appends the text of one decoded token ("▁" becomes a space) to the running text and a
// token record with no times and probability p.
void result_add_token(sonus_token_bytes_fn token_text, void* ctx, int id, float p, std::string& text,
                      std::vector<sonus_token>& tokens);

// Groups token records into words: a lead space with word content starts a word, a lone
// space ends one, anything else joins the open word.
std::vector<sonus_token> split_words(const std::vector<sonus_token>& tokens);

// Appends one segment over the whole input. A null text frees the result and gives null;
// `release` frees the malloc'd text afterwards.
sonus_result* result_single_segment(sonus_result* result, int n_samples, char* text, bool release);
// The same with the word grouping of `tokens`; the caller keeps the text.
sonus_result* result_text_segment(sonus_result* result, int n_samples, const char* text,
                                  const std::vector<sonus_token>& tokens);

// GPT-2 byte-level BPE: the table maps code points 0..511 to the byte they stand for, or -1.
const int16_t* bpe_byte_decoder();
std::string bpe_token_bytes(std::string_view text);

// Every "▁" (E2 96 81) becomes one space.
std::string spaces_from_sentencepiece(std::string_view text);

std::vector<float> resample_16k_to_24k(const float* samples, int n);

// A token result that takes over `text` (malloc'd, not null) with copies of the ids and
// their probabilities (arrays only when there are tokens); null when memory runs out, the
// text then freed.
sonus_token_result* token_result_of(char* text, const std::vector<int32_t>& ids, const std::vector<float>& probs);

}  // namespace sonus
