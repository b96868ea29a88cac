// The whisper family's row operations: a session opens a model with its decoding state,
// transcribes with a full run and closes it.

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_session.h"
#include "engine/whisper/whisper.h"
#include "engine/whisper/whisper_records.h"

namespace {

// Adapts generic sessions to whisper: the opened context travels as an untyped handle, and
// transcribe maps session and call settings to run options, then copies text, times and tokens out
// of the context into a separate result. Settings the open request does not carry keep the
// library's defaults.
void* open(const sonus_open_request& request) {
  whisper_context_options o = whisper_context_options_default();
  if (request.has_use_gpu) o.use_gpu = request.use_gpu;
  if (request.has_flash_attn) o.flash_attn = request.flash_attn;
  return whisper_open_from_file(request.model_path, o);
}

void close(void* ctx) { whisper_context_free(static_cast<whisper_context*>(ctx)); }

sonus_result* transcribe(sonus_session& session, void* handle, const float* samples, int n, const sonus_call& call) {
  auto* ctx = static_cast<whisper_context*>(handle);
  // A grammar selects beam search even when the session asks for a beam of 1; the width is then 5.
  const bool beam = session.beam_size > 1 || session.use_grammar;
  whisper_full_options p = whisper_full_options_default(beam ? WHISPER_STRATEGY_BEAM_SEARCH : WHISPER_STRATEGY_GREEDY);
  p.show_special_tokens = false;
  p.log_progress = false;
  p.log_segments_live = false;
  p.log_segment_times = false;
  p.n_threads = session.n_threads;
  if (beam) {
    p.beam_width = session.beam_size > 1 ? session.beam_size : 5;
  } else {
    // A best_of of 0 or 1 counts as not chosen and becomes 5.
    p.sampling_decoders = session.best_of > 1 ? session.best_of : 5;
  }
  if (call.language_given) {
    // The options only borrow these strings, which live in call and session and so outlast the
    // run. The language of the call wins over that of the session; if neither is set, the default
    // of the options stays.
    p.language = call.language.c_str();
  } else if (!session.language.empty()) {
    p.language = session.language.c_str();
  }
  p.translate = session.translate;
  p.entropy_limit = session.entropy_threshold;
  p.logprob_limit = session.logprob_threshold;
  p.no_speech_limit = session.no_speech_threshold;
  p.temperature_step = session.temperature_step;
  p.refine_token_times = true;
  p.suppress_non_speech = session.suppress_non_speech;
  p.repeat_prompt_text = session.keep_initial_prompt;
  p.suppress_pattern = session.suppress_pattern.empty() ? nullptr : session.suppress_pattern.c_str();
  if (session.use_grammar) {
    p.grammar_rule_set = session.grammar_rules.data();
    p.grammar_rule_count = session.grammar_rules.size();
    p.grammar_start_rule = static_cast<uint64_t>(session.grammar_start_rule);
    p.grammar_logit_penalty = session.grammar_penalty;
  }
  // Fails before the result is allocated, so there is nothing to free on this path.
  if (whisper_full(ctx, p, samples, n) != 0) return nullptr;

  // Ownership passes to the caller with the return value.
  auto* result = new sonus_result;
  const whisper_token_id eot = whisper_vocab_eot_id(ctx);
  for (int i = 0; i < whisper_result_n_segments(ctx); ++i) {
    sonus_segment seg;
    seg.text = whisper_result_segment_text(ctx, i);
    seg.t0 = whisper_result_segment_t0(ctx, i);
    seg.t1 = whisper_result_segment_t1(ctx, i);
    std::vector<sonus_token> tokens;
    for (int j = 0; j < whisper_result_n_tokens(ctx, i); ++j) {
      const whisper_token_record data = whisper_result_token_data(ctx, i, j);
      const char* text = whisper_result_token_text(ctx, i, j);
      // Ids from end-of-text upwards are special tokens and timestamps, not words. Tokens without
      // text are dropped too.
      if (data.id >= eot || !text || !*text) continue;
      sonus_token t;
      t.text = text;
      t.t0 = data.t0;
      t.t1 = data.t1;
      t.p = data.p;
      for (int k = 0; k < whisper_result_token_n_alts(ctx, i, j); ++k) {
        const char* alt = whisper_vocab_token_text(ctx, whisper_result_token_alt_id(ctx, i, j, k));
        // Building a std::string from a null pointer is undefined, so a missing text becomes an
        // empty one and keeps its probability.
        t.alternatives.push_back({alt ? alt : "", whisper_result_token_alt_p(ctx, i, j, k)});
      }
      tokens.push_back(std::move(t));
    }
    seg.tokens = sonus::split_words(tokens);
    result->segments.push_back(std::move(seg));
  }
  return result;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this prior extern declaration
// makes the table visible to other source files.
extern const sonus_family_ops whisper_family_ops;
const sonus_family_ops whisper_family_ops = {open, close, transcribe, nullptr, nullptr, nullptr, nullptr};
