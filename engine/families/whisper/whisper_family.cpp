// The whisper family's row operations: a session opens the model's weights once and
// transcribes with full runs, each on a decoding state the session lends it.

#include <algorithm>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_session.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// Adapts the whisper engine to the session layer: a session's settings become the options of one
// full run, and the segments that run leaves in the decoding state are copied into a sonus_result.
// Handles travel as void pointers, one for the context with the weights and one for the decoding
// state, so a context has to be opened before its states and transcribe needs both. The choice of
// strategy and width sits in one helper shared by the memory estimate and the run, so both start
// from the same numbers.
void* open(const sonus_open_request& request) {
  whisper_context_options o = whisper_context_options_default();
  if (request.has_use_gpu) o.use_gpu = request.use_gpu;
  if (request.has_flash_attn) o.flash_attn = request.flash_attn;
  return whisper_init_from_file_with_params_no_state(request.model_path, o);
}

void close(void* ctx) { whisper_context_free(static_cast<whisper_context*>(ctx)); }

void* state_open(void* ctx) { return whisper_init_state(static_cast<whisper_context*>(ctx)); }
void state_close(void* state) { whisper_state_free(static_cast<whisper_state*>(state)); }

// The strategy and decoder count a run takes under the session's settings.
struct Decoding {
  bool beam = false;
  int width = 5;  // beams, or sampling decoders on a fall-back
};

// A grammar forces beam search even when no beam size is set. Sizes of 1 or less count as unset
// and become 5: beam_size 1 with a grammar gives 5 beams, beam_size 0 with best_of 3 gives greedy
// with 3 samplers, and best_of 1 gives greedy with 5.
Decoding decoding_of(const sonus_session& session) {
  Decoding d;
  d.beam = session.beam_size > 1 || session.use_grammar;
  if (d.beam) {
    d.width = session.beam_size > 1 ? session.beam_size : 5;
  } else {
    d.width = session.best_of > 1 ? session.best_of : 5;
  }
  return d;
}

void state_memory(const sonus_session& session, void* handle, size_t* shared, size_t* per_state) {
  const auto& ctx = *static_cast<const whisper_context*>(handle);
  // The width is clamped only for this estimate. transcribe passes it on unclamped, and a run
  // asking for more than WHISPER_MAX_DECODERS ends with a failure code, hence a null result.
  const Decoding d = decoding_of(session);
  *shared = whisper_shared_bytes(ctx);
  *per_state = whisper_state_bytes(ctx, d.beam, std::clamp(d.width, 1, WHISPER_MAX_DECODERS));
}

sonus_result* transcribe(sonus_session& session, void* handle, void* state_handle, int n_threads,
                         const float* samples, int n, const sonus_call& call) {
  auto* ctx = static_cast<whisper_context*>(handle);
  auto* state = static_cast<whisper_state*>(state_handle);
  const Decoding d = decoding_of(session);
  whisper_full_options p = whisper_full_options_default(d.beam ? WHISPER_STRATEGY_BEAM_SEARCH : WHISPER_STRATEGY_GREEDY);
  p.show_special_tokens = false;
  p.log_progress = false;
  p.log_segments_live = false;
  p.log_segment_times = false;
  p.n_threads = n_threads;
  // Encodings take turns on the context's one encoder stage, each with all of the session's
  // threads; only the decoding is split among the calls running together.
  state->encode_threads = session.n_threads;
  // Under greedy, the width takes effect only at temperatures above zero; the attempt at
  // temperature 0 uses one decoder.
  if (d.beam) {
    p.beam_width = d.width;
  } else {
    p.sampling_decoders = d.width;
  }
  // A language given with the call wins over the session's. The options keep bare pointers into
  // the call's and session's strings, so both must stay alive and unchanged until
  // whisper_full_state returns; the same goes for the pattern and the grammar rules below.
  if (call.language_given) {
    p.language = call.language.c_str();
  } else if (!session.language.empty()) {
    p.language = session.language.c_str();
  }
  p.translate = session.translate;
  p.entropy_limit = session.entropy_threshold;
  p.logprob_limit = session.logprob_threshold;
  p.no_speech_limit = session.no_speech_threshold;
  p.temperature_step = session.temperature_step;
  // Needed for the t0 and t1 copied per token below, which are filled in while segments are
  // emitted.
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
  if (whisper_full_state(ctx, state, p, samples, n) != 0) return nullptr;

  auto* result = new sonus_result;
  const whisper_token_id eot = whisper_vocab_eot_id(ctx);
  for (size_t i = 0; i < state->segments.size(); ++i) {
    const whisper_text_segment& s = state->segments[i];
    sonus_segment seg;
    seg.text = s.text;
    seg.t0 = whisper_segment_t0(*state, static_cast<int>(i));
    seg.t1 = whisper_segment_t1(*state, static_cast<int>(i));
    std::vector<sonus_token> tokens;
    for (size_t j = 0; j < s.tokens.size(); ++j) {
      const whisper_token_record& data = s.tokens[j];
      const char* text = whisper_vocab_token_text(ctx, data.id);
      // Ids from the end-of-text token upwards are special and timestamp tokens, which carry no
      // words.
      if (data.id >= eot || !text || !*text) continue;
      sonus_token t;
      t.text = text;
      t.t0 = data.t0;
      t.t1 = data.t1;
      t.p = data.p;
      // Alternatives run parallel to the unfiltered token list, so they are looked up by j and not
      // by the position in `tokens`. Their list can be shorter than the token list.
      if (j < s.alternatives.size()) {
        for (const whisper_token_alternative& a : s.alternatives[j]) {
          const char* alt = whisper_vocab_token_text(ctx, a.id);
          t.alternatives.push_back({alt ? alt : "", a.p});
        }
      }
      tokens.push_back(std::move(t));
    }
    seg.tokens = sonus::split_words(tokens);
    result->segments.push_back(std::move(seg));
  }
  return result;
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration ahead of the
// definition makes the table visible to other source files.
extern const sonus_family_ops whisper_family_ops;
const sonus_family_ops whisper_family_ops = {
    .open = open,
    .close = close,
    .state_open = state_open,
    .state_close = state_close,
    .transcribe_on_state = transcribe,
    .state_memory = state_memory,
};
