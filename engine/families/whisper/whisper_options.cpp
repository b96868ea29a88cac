/*
 * Builds the option set a transcription run starts from, so a caller changes just the fields it
 * cares about. Value-initialising the struct first leaves the fields not assigned here, such as
 * the callbacks, their user data and the grammar rules, null or zero.
 */
#include <ggml-cpu.h>

#include <algorithm>
#include <limits>

#include "engine/families/whisper/whisper_records.h"

whisper_full_options whisper_full_options_default(int32_t strategy) {
  whisper_full_options o{};
  o.strategy = strategy;
  const auto hw = static_cast<unsigned>(ggml_cpu_cores_available());
  // At most four threads: 2 cores give 2, 16 give 4, and a reported count of 0 also gives 4.
  o.n_threads = std::min(4, hw == 0 ? 4 : static_cast<int32_t>(hw));
  o.max_text_context = 16384;
  o.start_offset_ms = 0;
  o.decode_duration_ms = 0;
  o.translate = false;
  o.drop_context = true;
  o.no_timestamps = false;
  o.one_segment_per_window = false;
  o.show_special_tokens = false;
  o.log_progress = true;
  o.log_segments_live = false;
  o.log_segment_times = true;
  o.refine_token_times = false;
  o.token_prob_threshold = 0.01f;
  o.token_prob_sum_threshold = 0.01f;
  o.max_segment_length = 0;
  o.wrap_on_word = false;
  o.max_segment_tokens = 0;
  o.debug_output = false;
  o.audio_ctx = 0;
  o.speaker_turn_detection = false;
  o.suppress_pattern = nullptr;
  o.prompt_text = nullptr;
  o.repeat_prompt_text = false;
  o.prompt_token_ids = nullptr;
  o.prompt_token_count = 0;
  o.language = "en";
  o.language_detection_only = false;
  o.suppress_blank_start = true;
  o.suppress_non_speech = false;
  o.temperature = 0.0f;
  o.initial_timestamp_limit = 1.0f;
  o.length_score_exponent = -1.0f;
  o.temperature_step = 0.2f;
  o.entropy_limit = 2.4f;
  o.logprob_limit = -1.0f;
  o.no_speech_limit = 0.6f;
  // Greedy gets 5 decoders and beam width -1, beam search the reverse; a strategy outside the enum
  // leaves both at -1.
  o.sampling_decoders = strategy == WHISPER_STRATEGY_GREEDY ? 5 : -1;
  o.beam_width = strategy == WHISPER_STRATEGY_BEAM_SEARCH ? 5 : -1;
  o.beam_patience = -1.0f;
  o.grammar_logit_penalty = 100.0f;
  o.vad = false;
  o.vad_model_file = nullptr;
  // Filled by position, so the values must follow the field order of whisper_vad_options.
  o.vad_options = {0.5f, 250, 100, std::numeric_limits<float>::max(), 30, 0.1f};
  o.n_alternatives = 0;
  return o;
}
