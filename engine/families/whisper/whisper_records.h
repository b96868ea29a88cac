#pragma once
// The options of a full transcription run and the records a run works on. Times are
// centiseconds (100 per second).

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/families/whisper/whisper.h"
#include "engine/families/whisper_vad/whisper_vad.h"  // whisper_vad_options

enum whisper_strategy : int32_t { WHISPER_STRATEGY_GREEDY = 0, WHISPER_STRATEGY_BEAM_SEARCH = 1 };

struct whisper_token_record {
  whisper_token_id id = 0;
  whisper_token_id timestamp_id = 0;
  float p = 0.0f;
  float log_p = 0.0f;
  float timestamp_p = 0.0f;
  float timestamp_p_sum = 0.0f;
  int64_t t0 = -1;
  int64_t t1 = -1;
  int64_t dtw_time = -1;
  float voice_length = 0.0f;
};

struct whisper_token_alternative {
  whisper_token_id id = 0;
  float p = 0.0f;
};

using whisper_segment_callback = void (*)(whisper_context*, whisper_state*, int32_t n_new, void* user_data);
using whisper_progress_hook = void (*)(whisper_context*, whisper_state*, int32_t percent, void* user_data);
using whisper_encoder_begin_callback = bool (*)(whisper_context*, whisper_state*, void* user_data);
using whisper_abort_hook = bool (*)(void* user_data);
using whisper_logits_hook = void (*)(whisper_context*, whisper_state*, const whisper_token_record* tokens,
                                     int32_t n_tokens, float* logits, void* user_data);

struct whisper_full_options {
  int32_t strategy;
  int32_t n_threads;
  int32_t max_text_context;
  int32_t start_offset_ms;
  int32_t decode_duration_ms;
  bool translate;
  bool drop_context;
  bool no_timestamps;
  bool one_segment_per_window;
  bool show_special_tokens;
  bool log_progress;
  bool log_segments_live;
  bool log_segment_times;
  bool refine_token_times;
  float token_prob_threshold;
  float token_prob_sum_threshold;
  int32_t max_segment_length;
  bool wrap_on_word;
  int32_t max_segment_tokens;
  bool debug_output;
  int32_t audio_ctx;
  bool speaker_turn_detection;
  const char* suppress_pattern;
  const char* prompt_text;
  bool repeat_prompt_text;
  const whisper_token_id* prompt_token_ids;
  int32_t prompt_token_count;
  const char* language;
  bool language_detection_only;
  bool suppress_blank_start;
  bool suppress_non_speech;
  float temperature;
  float initial_timestamp_limit;
  float length_score_exponent;
  float temperature_step;
  float entropy_limit;
  float logprob_limit;
  float no_speech_limit;
  int32_t sampling_decoders;
  int32_t beam_width;
  float beam_patience;
  whisper_segment_callback segment_callback;
  void* segment_callback_data;
  whisper_progress_hook progress_hook;
  void* progress_hook_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_user_data;
  whisper_abort_hook abort_hook;
  void* abort_hook_data;
  whisper_logits_hook logits_hook;
  void* logits_hook_data;
  const void* const* grammar_rule_set;
  uint64_t grammar_rule_count;
  uint64_t grammar_start_rule;
  float grammar_logit_penalty;
  bool vad;
  const char* vad_model_file;
  whisper_vad_options vad_options;
  int32_t n_alternatives;
};

whisper_full_options whisper_full_options_default(int32_t strategy);

struct whisper_text_segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
  float no_speech_prob = 0.0f;
  std::vector<whisper_token_record> tokens;
  bool speaker_turn_after = false;
  std::vector<std::vector<whisper_token_alternative>> alternatives;
};

struct whisper_token_sequence {
  std::vector<whisper_token_record> tokens;
  std::vector<std::vector<whisper_token_alternative>> alternatives;
  int32_t result_length = 0;
  double logprob_sum_all = 0.0;
  double logprob_sum = 0.0;
  double logprob_mean = 0.0;
  double entropy = 0.0;
  double score = 0.0;
};

// Grammar elements: rules are arrays of these, each ending with STOP.
enum whisper_grammar_type : int32_t {
  SONUS_GRETYPE_STOP = 0,
  SONUS_GRETYPE_BRANCH = 1,
  SONUS_GRETYPE_REF = 2,
  SONUS_GRETYPE_CHAR_IN = 3,
  SONUS_GRETYPE_CHAR_NOT = 4,
  SONUS_GRETYPE_CHAR_UPTO = 5,
  SONUS_GRETYPE_CHAR_MORE = 6,
};

struct whisper_grammar_item {
  int32_t type;
  uint32_t value;
};

// The bits of an unfinished UTF-8 sequence; bytes_remaining -1 marks an invalid one.
struct whisper_utf8_remainder {
  uint32_t value = 0;
  int32_t bytes_remaining = 0;
};

// A decoder's grammar position. The rule copy is shared by every copy of the state, so the
// stacks stay valid when beam search hands states from one decoder to another.
struct whisper_grammar_state {
  std::shared_ptr<const std::vector<std::vector<whisper_grammar_item>>> rules;
  std::vector<std::vector<const whisper_grammar_item*>> stacks;
  whisper_utf8_remainder partial;
};

struct whisper_run_decoder {
  whisper_token_sequence sequence;
  whisper_grammar_state grammar;
  int32_t batch_index = 0;
  int32_t window_advance = 0;
  bool failed = false;
  bool completed = false;
  bool has_timestamp = false;
  std::vector<float> probs;
  std::vector<float> logits;
  std::vector<float> logprobs;
  std::vector<std::pair<double, whisper_token_id>> logits_by_id;
  std::mt19937 rng;  // default seed 5489
};

struct whisper_beam_candidate {
  int32_t decoder_index = 0;
  int32_t window_advance = 0;
  bool has_timestamp = false;
  whisper_token_sequence sequence;
  whisper_grammar_state grammar;
};

// A full transcription run over 16 kHz mono samples; 0 on success, a negative code after a
// logged failure. The segments replace the state's previous ones.
int whisper_full(whisper_context* ctx, whisper_full_options params, const float* samples, int n_samples);
// The same on a state of the context's model; runs on different states may overlap.
int whisper_full_state(whisper_context* ctx, whisper_state* state, whisper_full_options params, const float* samples,
                       int n_samples);
int whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_options params,
                            const float* samples, int n_samples);

// The result of the context's last run. Segment times are centiseconds of the recording.
// The runner-up getters answer 0 for any index out of range; the others expect valid ones.
int whisper_result_n_segments(whisper_context* ctx);
int64_t whisper_result_segment_t0(whisper_context* ctx, int i_segment);
int64_t whisper_result_segment_t1(whisper_context* ctx, int i_segment);
const char* whisper_result_segment_text(whisper_context* ctx, int i_segment);
int whisper_result_n_tokens(whisper_context* ctx, int i_segment);
whisper_token_record whisper_result_token_data(whisper_context* ctx, int i_segment, int i_token);
const char* whisper_result_token_text(whisper_context* ctx, int i_segment, int i_token);
int whisper_result_token_n_alts(whisper_context* ctx, int i_segment, int i_token);
whisper_token_id whisper_result_token_alt_id(whisper_context* ctx, int i_segment, int i_token, int i_alt);
float whisper_result_token_alt_p(whisper_context* ctx, int i_segment, int i_token, int i_alt);

// HH:MM:SS.mmm of a time in centiseconds.
std::string whisper_format_timestamp(int64_t t);
