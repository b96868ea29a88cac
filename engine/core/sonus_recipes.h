#pragma once
// How family output becomes a result. Each family's transcription calls the recipe that
// fits what it returns, so segment times, probabilities and word grouping follow one rule
// across families.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/sonus_session.h"

namespace sonus {

// The call's language when given, else the session's when not empty, else `fallback`.
std::string source_language(const sonus_session& session, const sonus_call& call, const char* fallback);

// Clean-up of a family's token text before it becomes a token record.
enum class TokenCleanup {
  kNone,
  kSentencePiece,  // "▁" becomes a space
  kBytePairs,      // the pairs C4 A0 and C4 8A become a space and a line feed
  kSpecialOrBpe,   // "<|..." of 4+ bytes becomes empty, the rest byte-level BPE decoded
};
std::string clean_token_text(const char* text, TokenCleanup cleanup);

// A family that returns a sonus_token_result.
struct token_recipe {
  void (*set_beam_size)(void* ctx, int n);  // null: the family has none
  sonus_token_result* (*transcribe)(void* ctx, const float* samples, int n);
  const char* (*token_text)(void* ctx, int id);
  TokenCleanup cleanup;
};
// One segment over `duration_samples` of 16 kHz input; `samples`/`n` are what the family
// is given (24 kHz for some). Null when the family gives nothing or no text.
sonus_result* run_token_recipe(const sonus_session& session, void* ctx, const float* samples, int n,
                               int duration_samples, const token_recipe& recipe);
// The same for a token result already in hand (freed here).
sonus_result* token_result_segment(sonus_token_result* tr, void* ctx, int duration_samples,
                                   const char* (*token_text)(void* ctx, int id), TokenCleanup cleanup);

// A family that returns a malloc'd text (freed here); null fails.
sonus_result* text_only_result(int n_samples, char* text);

// Families whose tokens carry their own times.
struct timed_token {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  float p = 0.0f;
};
// Segment from the first token's start to the last's end (0..0 without tokens), tokens
// unchanged except that a probability not above 0 is reported as 1.0.
sonus_result* span_of_tokens_result(const char* text, const std::vector<timed_token>& tokens);
// Segment over the whole input with the tokens grouped into words.
sonus_result* whole_input_timed_result(int n_samples, const char* text, const std::vector<timed_token>& tokens);

// CTC output as byte ranges of one text, times in frames.
struct ctc_span {
  int offset = 0;
  int length = 0;
  int first_frame = 0;
  int last_frame = 0;
  float p = 0.0f;
};
sonus_result* ctc_spans_result(int n_samples, const char* text, const std::vector<ctc_span>& spans, int frame_cs);

// Greedy CTC tokens of a wav2vec2-family model.
struct ctc_token {
  std::string text;
  float p = 0.0f;
  int first_frame = 0;
  int last_frame = 0;
};
sonus_result* ctc_tokens_result(int n_samples, const std::vector<ctc_token>& tokens, float seconds_per_frame);

// Source and target of the translating families. canary: source falls back to "en",
// target to the source. gemma4-e2b: source falls back to "", target to "en" when
// translating, else the source; `text_path` says the run is a translation.
struct language_pair {
  std::string source;
  std::string target;
  bool text_path = false;
};
language_pair canary_languages(const sonus_session& session, const sonus_call& call);
language_pair gemma4_languages(const sonus_session& session, const sonus_call& call);

// A streamed transcript read back whole: times in seconds, truncated to centiseconds; no tokens.
sonus_result* stream_text_result(const char* text, double start_s, double end_s);

// What the whisper family's full run is asked for, from the session and the call.
struct whisper_run_settings {
  bool beam_search = false;
  int beam_size = 0;     // with beam search
  int best_of = 0;       // with greedy; 0 keeps the family default
  std::string language;  // empty keeps the family default
  bool translate = false;
  int n_threads = 4;
  bool token_timestamps = true;
  bool suppress_non_speech = false;
  bool keep_initial_prompt = false;
  std::string suppress_pattern;  // empty: none
  float entropy_threshold = 0.0f;
  float logprob_threshold = 0.0f;
  float no_speech_threshold = 0.0f;
  float temperature_step = 0.0f;
  bool use_grammar = false;
  const std::vector<const void*>* grammar_rules = nullptr;
  int grammar_start_rule = 0;
  float grammar_penalty = 0.0f;
};
whisper_run_settings whisper_settings(const sonus_session& session, const sonus_call& call);

// One whisper token as the family reports it.
struct whisper_token {
  int id = 0;
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  float p = 0.0f;
  std::vector<sonus_alternative> candidates;
};
// A segment of the whisper run: tokens at or above the end-of-text id and empty ones are
// left out, the rest grouped into words.
sonus_segment whisper_segment(std::string text, int64_t t0, int64_t t1, const std::vector<whisper_token>& tokens,
                              int eot_id);

}  // namespace sonus
