// The transcription run: windows of up to 30 s, each encoded once and decoded by one or
// more decoders, with a temperature fall-back for windows that decode badly, then cut into
// segments at timestamp tokens.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// Turns samples, or a spectrogram already in the state, into text segments by moving a seek
// position through the audio in 10 ms frames. A plan is fixed first; then each window is encoded,
// decoded at rising temperatures until an attempt is good enough, and emitted as segments, which
// also decides how far seek moves. The decoding state carries the spectrogram, the caches, the
// decoders, the past text and the finished segments between these steps, so two runs must not use
// one state at the same time. Negative codes are failures, while the positive codes of the
// planning helpers mean there is nothing left to do and reach the caller as 0.
constexpr const char* kFn = "whisper_full_with_state";

// Runs for each decoder before each attempt, so nothing from a failed temperature leaks into the
// next one. The advance starts at 3000 frames, a full 30 s window, and holds until a timestamp
// token shortens it. The score starts at minus infinity so that an unscored sequence cannot win,
// and the grammar restarts from its start rule.
void reset_decoder(whisper_run_decoder& d, const whisper_full_options& params) {
  d.sequence.tokens.clear();
  d.sequence.alternatives.clear();
  d.sequence.result_length = 0;
  d.sequence.logprob_sum_all = 0.0;
  d.sequence.logprob_sum = -INFINITY;
  d.sequence.logprob_mean = -INFINITY;
  d.sequence.score = -INFINITY;
  d.sequence.entropy = 0.0;
  d.window_advance = 3000;
  d.failed = false;
  d.completed = false;
  d.has_timestamp = false;
  d.grammar = params.grammar_rule_set
                  ? whisper_grammar_start(reinterpret_cast<const whisper_grammar_item* const*>(params.grammar_rule_set),
                                          params.grammar_rule_count, params.grammar_start_rule)
                  : whisper_grammar_state{};
}

// Compares from the back, because beams grown from a common parent share their beginning and
// differ near the end.
bool same_tokens(const whisper_token_sequence& a, const whisper_token_sequence& b) {
  if (a.tokens.size() != b.tokens.size()) return false;
  for (size_t i = a.tokens.size(); i-- > 0;)
    if (a.tokens[i].id != b.tokens[i].id) return false;
  return true;
}

void print_segment(const whisper_full_options& params, const whisper_text_segment& s) {
  if (!params.log_segments_live) return;
  if (params.log_segment_times) {
    std::printf("[%s --> %s]  %s\n", whisper_format_timestamp(s.t0).c_str(), whisper_format_timestamp(s.t1).c_str(),
                s.text.c_str());
  } else {
    std::printf("%s", s.text.c_str());
  }
  // Live text is printed without a newline when times are off, so it could sit in the buffer
  // unseen without the flush.
  std::fflush(stdout);
}

// What a run fixes before its first window.
struct RunPlan {
  // Both bounds are in 10 ms frames from the start of the spectrogram.
  int start = 0;
  int end = 0;
  std::vector<float> temperatures;
  int n_decoders = 1;
  int n_ctx = 0;  // past-text tokens a window's prompt may carry
  std::vector<whisper_token_id> prompt_init;
  int n_steps = 0;
  // False for a model without loaded weights: each decoder is then closed after its first token,
  // and no segments are emitted.
  bool has_tensors = false;
};

// The language to decode in: the given one, or the detected one when none or "auto" is
// given. 0 to go on, 1 when detection was all the run asked for, or a failure code.
int settle_language(whisper_context* ctx, whisper_state* state, whisper_full_options& params) {
  // A run that asks only for detection goes on to detect even if a language is given.
  if (params.language && *params.language && std::strcmp(params.language, "auto") != 0 &&
      !params.language_detection_only)
    return 0;
  // The detector writes probabilities by language id, so the buffer is sized by the highest id and
  // not by the number of languages.
  int max_id = 0;
  for (const auto& [code, entry] : sonus::whisper_languages()) max_id = std::max(max_id, entry.id);
  std::vector<float> probs(static_cast<size_t>(max_id) + 1, 0.0f);
  const int id = whisper_lang_auto_detect_with_state(ctx, state, 0, params.n_threads, probs.data());
  if (id < 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to auto-detect language\n", kFn);
    return -3;
  }
  state->lang_id = id;
  // Changes the run's own copy of the options; task_tokens later turns this name back into an id,
  // so the language has to be settled before the prompt is built.
  params.language = whisper_lang_str(id);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: auto-detected language: %s (p = %f)\n", kFn, params.language,
            static_cast<double>(probs[id]));
  return params.language_detection_only ? 1 : 0;
}

std::vector<float> temperature_schedule(const whisper_full_options& params) {
  std::vector<float> temperatures;
  if (params.temperature_step > 0.0f) {
    // The small margin keeps 1.0 in the schedule when repeated additions round slightly above it.
    // Start 0.0 with step 0.2 gives six attempts: 0.0, 0.2, 0.4, 0.6, 0.8 and 1.0. A step of zero
    // or less would never end the loop and is kept out by the test above.
    for (float t = params.temperature; t < 1.0f + 1e-6f; t += params.temperature_step) temperatures.push_back(t);
  }
  // an empty schedule still decodes once at the given temperature
  if (temperatures.empty()) temperatures.push_back(params.temperature);
  return temperatures;
}

// How many decoders the run may use at most, and their buffers; 0, or -4 for too many.
int prepare_decoders(whisper_state* state, const whisper_vocabulary& vocab, const whisper_full_options& params,
                     int& n_decoders) {
  n_decoders = 1;
  if (params.strategy == WHISPER_STRATEGY_GREEDY) {
    n_decoders = params.sampling_decoders;
  } else if (params.strategy == WHISPER_STRATEGY_BEAM_SEARCH) {
    // Beam search uses beam_width at temperature 0 and sampling_decoders above it, so room is made
    // for the larger of the two.
    n_decoders = std::max(params.sampling_decoders, params.beam_width);
  }
  n_decoders = std::max(1, n_decoders);
  if (n_decoders > WHISPER_MAX_DECODERS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: too many decoders requested (%d), max = %d\n", kFn, n_decoders,
              WHISPER_MAX_DECODERS);
    return -4;
  }
  // Every run samples from the same seeds: its result does not hang on the runs the state
  // made before, whichever calls a session lent the state to.
  state->decoders[0].rng = std::mt19937(0);
  // Decoder 0 is only reseeded; the others get buffers of vocabulary size here, before
  // start_decoders copies decoder 0's rows into them. Seeds differ by index so that the samplers
  // can draw different tokens from the same logits.
  for (int j = 1; j < n_decoders; ++j) {
    auto& d = state->decoders[j];
    d.sequence.tokens.reserve(state->decoders[0].sequence.tokens.capacity());
    d.probs.resize(vocab.n_vocab);
    d.logits.resize(vocab.n_vocab);
    d.logprobs.resize(vocab.n_vocab);
    d.rng = std::mt19937(static_cast<unsigned>(j));
  }
  return 0;
}

// The caller's initial prompt, as tokens ahead of the past text or as the prompt kept for
// every window.
void take_initial_prompt(whisper_context* ctx, whisper_state* state, const whisper_full_options& params, int n_ctx) {
  std::vector<whisper_token_id> prompt_tokens;
  const whisper_token_id* p = params.prompt_token_ids;
  int count = params.prompt_token_count;
  if (!p && params.prompt_text) {
    prompt_tokens.resize(1024);
    int n = whisper_tokenize(ctx, params.prompt_text, prompt_tokens.data(), 1024);
    // A negative result is the size needed, negated: -1500 means 1500 tokens, so the buffer grows
    // to that and the text is tokenized again.
    if (n < 0) {
      prompt_tokens.resize(static_cast<size_t>(-n));
      n = whisper_tokenize(ctx, params.prompt_text, prompt_tokens.data(), -n);
    }
    prompt_tokens.resize(static_cast<size_t>(std::max(0, n)));
    p = prompt_tokens.data();
    count = static_cast<int>(prompt_tokens.size());
  }
  if (count <= 0) return;
  // Without repetition the prompt is put before the past text and then scrolls out like any other
  // text, since window_prompt takes tokens from the end of the past.
  if (!params.repeat_prompt_text) {
    std::vector<whisper_token_id> merged(p, p + count);
    merged.insert(merged.end(), state->prompt_past.begin(), state->prompt_past.end());
    state->prompt_past = std::move(merged);
  } else if (state->prompt_kept.empty()) {
    // One place is left for the token that opens the past-text part. With n_ctx 224 and a prompt
    // of 300 tokens, the last 223 are kept. A prompt already kept from an earlier run is not
    // replaced unless drop_context cleared it.
    const int keep = std::max(1, n_ctx - 1);
    if (count > keep) {
      sonus_log(GGML_LOG_LEVEL_WARN, "%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n",
                kFn, count, keep);
    }
    const int k = std::min(keep, count);
    state->prompt_kept.assign(p + count - k, p + count);
  }
}

// The tokens every window's prompt ends with: start of transcript, language and task,
// and no-timestamps when asked (or forced for the first distilled models).
std::vector<whisper_token_id> task_tokens(const whisper_context* ctx, whisper_state* state,
                                          whisper_full_options& params) {
  const auto& vocab = ctx->vocab;
  std::vector<whisper_token_id> tokens;
  tokens.reserve(4);
  tokens.push_back(vocab.sot);
  if (vocab.is_multilingual()) {
    // Language tokens follow the start-of-transcript token in id order, so language id 0 is sot +
    // 1. The language must already be a known name here, which settle_language sees to when none
    // was given.
    const int lang = whisper_lang_id(params.language);
    state->lang_id = lang;
    tokens.insert(tokens.end(), {vocab.sot + 1 + lang, params.translate ? vocab.translate : vocab.transcribe});
  }
  if (ctx->model.hparams.n_text_layer == 2 && vocab.n_vocab != 51866 && !params.no_timestamps) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: using first release distilled models - forcing no_timestamps\n", kFn);
    // Written back into the options because judge_last_token must apply the same rule: without
    // timestamps, a window ends at end-of-text and advances by its full length.
    params.no_timestamps = true;
  }
  if (params.no_timestamps) tokens.push_back(vocab.not_);
  return tokens;
}

// Everything up to the first window; 0 to go on, 1 when the run is complete already, or
// a failure code.
int plan_run(whisper_context* ctx, whisper_state* state, whisper_full_options& params, const float* samples,
             int n_samples, RunPlan& plan) {
  const auto& vocab = ctx->vocab;
  const auto& hp = ctx->model.hparams;
  // Without samples this step is skipped and the spectrogram already in the state is used. It
  // comes before language detection, which listens to that spectrogram.
  if (samples && n_samples > 0) {
    if (whisper_pcm_to_mel_with_state(ctx, state, samples, n_samples, params.n_threads) != 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to compute log mel spectrogram\n", kFn);
      return -2;
    }
  }
  // a file whose vocabulary list is longer than its declared size cannot give logits rows
  // the filters can index; refuse it here instead of at the first token step
  if (static_cast<int>(vocab.id_to_token.size()) != vocab.n_vocab) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: vocabulary has %d entries, model declares %d\n", kFn,
              static_cast<int>(vocab.id_to_token.size()), vocab.n_vocab);
    return -8;
  }
  if (params.n_threads < 1) params.n_threads = 1;
  if (const int rc = settle_language(ctx, state, params); rc != 0) return rc;

  if (params.refine_token_times) {
    state->ts_window_start = 0;
    state->ts_last_time = 0;
    state->ts_last_id = 0;
    if (samples && n_samples > 0) state->energy = whisper_signal_energy(samples, n_samples);
  }

  plan.start = params.start_offset_ms / 10;
  plan.end = params.decode_duration_ms == 0 ? state->mel.n_len_org : plan.start + params.decode_duration_ms / 10;
  // Ranges under 10 frames end the run successfully without segments. An offset of 500 ms with a
  // duration of 90 ms gives 50 to 59, which is below 60. This also keeps the divisor of the
  // progress figure at 10 or more.
  if (plan.end < plan.start + 10) {
    sonus_log(GGML_LOG_LEVEL_WARN,
              "%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n", kFn,
              (plan.end - plan.start) * 10);
    return 1;
  }
  plan.temperatures = temperature_schedule(params);
  if (const int rc = prepare_decoders(state, vocab, params, plan.n_decoders); rc != 0) return rc;

  // Has to come before take_initial_prompt, which adds to the past text or fills the kept prompt;
  // clearing afterwards would throw the new prompt away.
  if (params.drop_context) {
    state->prompt_past.clear();
    state->prompt_kept.clear();
  }
  // Past text may fill at most half of the text context, which leaves room for the window's own
  // tokens.
  plan.n_ctx = std::min(hp.n_text_ctx / 2, params.max_text_context);
  take_initial_prompt(ctx, state, params, plan.n_ctx);

  if (params.audio_ctx > hp.n_audio_ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", kFn,
              params.audio_ctx, hp.n_audio_ctx);
    return -5;
  }
  state->exp_n_audio_ctx = params.audio_ctx;
  // Needs the settled language and may switch timestamps off in the options, so it runs before any
  // window is decoded.
  plan.prompt_init = task_tokens(ctx, state, params);
  plan.n_steps = whisper_max_steps(hp);
  plan.has_tensors = ctx->model.n_loaded > 0;
  return 0;
}

// A window's prompt: the kept prompt and past text (greedy temperatures only), then the
// task tokens.
std::vector<whisper_token_id> window_prompt(const whisper_context* ctx, const whisper_state* state,
                                            const whisper_full_options& params, const RunPlan& plan, float t) {
  const auto& vocab = ctx->vocab;
  std::vector<whisper_token_id> prompt;
  const bool kept = params.repeat_prompt_text && !state->prompt_kept.empty();
  // Attempts at 0.5 and above drop the past text, so a window that went wrong because of its
  // context gets a fresh start. In a schedule of 0.2 steps from 0, the attempts at 0.0, 0.2 and
  // 0.4 carry it and those from 0.6 on do not.
  if (params.max_text_context > 0 && t < 0.5f && plan.n_ctx > 0 && (kept || !state->prompt_past.empty())) {
    prompt.push_back(vocab.prev);
    int k = 0;
    if (kept) {
      prompt.insert(prompt.end(), state->prompt_kept.begin(), state->prompt_kept.end());
      k = static_cast<int>(state->prompt_kept.size());
    }
    // The opening token, the kept prompt and the past together stay within n_ctx. With n_ctx 224
    // and 50 kept tokens, at most 173 past tokens fit: 1 + 50 + 173 = 224. The newest ones are
    // taken, and a full kept prompt leaves room for none.
    const int take = std::max(0, std::min(static_cast<int>(state->prompt_past.size()), plan.n_ctx - k - 1));
    prompt.insert(prompt.end(), state->prompt_past.end() - take, state->prompt_past.end());
  }
  prompt.insert(prompt.end(), plan.prompt_init.begin(), plan.prompt_init.end());
  return prompt;
}

// Decodes the prompt once and hands its last logits to every decoder; 0, or a failure code.
int start_decoders(whisper_context* ctx, whisper_state* state, const whisper_full_options& params,
                   const std::vector<whisper_token_id>& prompt, int n_dec, float t) {
  const auto& vocab = ctx->vocab;
  const auto& hp = ctx->model.hparams;
  const int n_prompt = static_cast<int>(prompt.size());
  // grown when a fall-back first brings more decoders, so a window that decodes well at
  // the first temperature never holds room for the sampling decoders
  const bool beam = params.strategy == WHISPER_STRATEGY_BEAM_SEARCH;
  if (const int cells = whisper_self_store_cells(hp, beam, n_dec); static_cast<int>(state->kv_self.size) < cells) {
    whisper_kv_cache_free(state->kv_self);
    if (!whisper_kv_cache_init(state->kv_self, state->backends[0], ctx->itype, hp.n_text_state / hp.n_text_head,
                               hp.n_text_head, hp.n_text_layer, cells)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: whisper_kv_cache_init() failed for self-attention cache\n", kFn);
      return -7;
    }
  }

  // Each attempt decodes its prompt from position 0, so cells of the previous attempt or window
  // must be gone first.
  whisper_kv_store_clear(state->kv_self);
  whisper_token_batch_fill(state->batch, prompt.data(), n_prompt, 0, 0);
  if (!whisper_decode_run(*ctx, *state, state->batch, params.n_threads, false, params.abort_hook,
                          params.abort_hook_data)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to decode\n", kFn);
    return -8;
  }
  {
    // The row of the last prompt token predicts the first new token. The no-speech probability is
    // read from this row before whisper_filter_logits works on decoder 0, and it then holds for
    // the whole attempt.
    const float* row = state->logits.data() + static_cast<size_t>(n_prompt - 1) * vocab.n_vocab;
    std::vector<float> lp(vocab.n_vocab), pr(vocab.n_vocab);
    whisper_log_softmax(row, vocab.n_vocab, lp.data());
    whisper_softmax_probs(row, vocab.n_vocab, lp.data(), pr.data());
    state->no_speech_prob = pr[vocab.nosp];
  }
  auto& d0 = state->decoders[0];
  d0.batch_index = n_prompt - 1;
  whisper_filter_logits(*ctx, *state, d0, params, t);
  for (int j = 1; j < n_dec; ++j) {
    // The prompt is decoded once as sequence 0, and the other decoders receive its cells under
    // their own sequence ids. Their logits are the same too, so they differ only from the first
    // sampled token on.
    whisper_kv_store_copy(state->kv_self, 0, j, -1, -1);
    auto& d = state->decoders[j];
    d.probs = d0.probs;
    d.logits = d0.logits;
    d.logprobs = d0.logprobs;
  }
  return 0;
}

// Beam search: the best candidates of all beams become the beams of the next step, each
// taking the cache of the beam it grew from.
void keep_best_beams(whisper_state* state, int n_dec, int step) {
  std::vector<whisper_beam_candidate> all;
  for (int j = 0; j < n_dec; ++j)
    for (auto& c : state->beam_candidates[j]) all.push_back(std::move(c));
  // Ties are broken by the decoder index, and the stable sort keeps the order within a beam, so
  // equal scores give the same beams on every run.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.sequence.logprob_sum_all != b.sequence.logprob_sum_all)
      return a.sequence.logprob_sum_all > b.sequence.logprob_sum_all;
    return a.decoder_index < b.decoder_index;
  });
  size_t c = 0;
  std::vector<int> moved;
  for (int j = 0; j < n_dec && !all.empty(); ++j) {
    auto& d = state->decoders[j];
    // A finished beam keeps its sequence and takes no candidate, so the best ones go to the beams
    // still running.
    if (d.completed || d.failed) continue;
    // With fewer candidates than beams the list is used again from the top. That is why sequence
    // and grammar are copied out of the candidate below and not moved.
    if (c >= all.size()) c = 0;
    auto& cand = all[c++];
    if (step > 0) {
      while (c < all.size() && same_tokens(all[c].sequence, cand.sequence)) ++c;
    }
    d.window_advance = cand.window_advance;
    d.has_timestamp = cand.has_timestamp;
    d.sequence = cand.sequence;
    d.grammar = cand.grammar;
    // Caches change hands in two passes through spare sequence ids. If beam 0 continues from beam
    // 1 and beam 1 from beam 0, a direct copy would overwrite one source before it was read; here
    // all sources are first copied to WHISPER_MAX_DECODERS + j and only then put in place.
    whisper_kv_store_copy(state->kv_self, cand.decoder_index, WHISPER_MAX_DECODERS + j, -1, -1);
    moved.push_back(j);
  }
  for (int j : moved) {
    whisper_kv_store_remove(state->kv_self, j, -1, -1);
    whisper_kv_store_copy(state->kv_self, WHISPER_MAX_DECODERS + j, j, -1, -1);
    whisper_kv_store_remove(state->kv_self, WHISPER_MAX_DECODERS + j, -1, -1);
  }
}

// Whether decoder d's newest token ends it (completed or failed), and where its window
// stops, after step `step` of the window at `seek`.
void judge_last_token(const whisper_context* ctx, const whisper_full_options& params, const RunPlan& plan,
                      whisper_run_decoder& d, int seek, int step) {
  const auto& vocab = ctx->vocab;
  auto& seq = d.sequence;
  const auto& token = seq.tokens.back();
  if (token.id > vocab.beg) {
    // Timestamp tokens count in steps of 20 ms, which is two frames: beg + 250 gives 500 frames,
    // or 5 s into the window.
    const int delta = 2 * (token.id - vocab.beg);
    // A timestamp earlier than the last one fails the decoder if other tokens came between them.
    // Directly adjacent timestamps pass: one at step 6 sets result_length to 7, so another at step
    // 7 is not tested, while one at step 8 is.
    if (d.has_timestamp && d.window_advance > delta && seq.result_length < step) {
      d.failed = true;
      return;
    }
    d.window_advance = delta;
    // The result reaches up to and including the newest timestamp; text after it is cut off by
    // best_decoder unless a rule below extends the length.
    seq.result_length = step + 1;
    d.has_timestamp = true;
  }
  if (params.grammar_rule_set) whisper_grammar_take_token(*ctx, d.grammar, token.id);
  // Besides end-of-text and the token limit, a decoder ends once its latest timestamp lies within
  // 10 frames of the end of the audio, since no further window would start there.
  const bool ends = token.id == vocab.eot || (params.max_segment_tokens > 0 && step >= params.max_segment_tokens) ||
                    (d.has_timestamp && seek + d.window_advance + 10 >= plan.end);
  if (ends) {
    // Ending without any timestamp is accepted only when the window reaches the end of the audio.
    // The advance is still 3000 then: with the end at 5000, a window at 2400 passes because 5410
    // is beyond it, while one at 0 fails and can be retried at the next temperature.
    if (seq.result_length == 0 && !params.no_timestamps) {
      if (seek + d.window_advance + 10 >= plan.end) {
        seq.result_length = step + 1;
      } else {
        d.failed = true;
        return;
      }
    }
    // These modes keep all tokens and move on by a whole window, whatever timestamps were seen.
    if (params.one_segment_per_window || params.no_timestamps) {
      seq.result_length = step + 1;
      d.window_advance = 3000;
    }
    d.completed = true;
    return;
  }
  if (!plan.has_tensors) {
    d.window_advance = 3000;
    d.completed = true;
  } else if (step == plan.n_steps - 1 && (seq.result_length == 0 || d.window_advance < 1500)) {
    d.failed = true;
  }
}

// The newest token of every running decoder as one batch, decoded; false after a logged
// failure.
bool decode_next_tokens(whisper_context* ctx, whisper_state* state, const whisper_full_options& params, int n_dec,
                        int position) {
  auto& batch = state->batch;
  batch.n_tokens = 0;
  for (int j = 0; j < n_dec; ++j) {
    auto& d = state->decoders[j];
    if (d.completed || d.failed) continue;
    // Rows are packed over the running decoders, so row and decoder index can differ: with decoder
    // 1 finished, decoders 0 and 2 get rows 0 and 1. batch_index records where each finds its
    // logits.
    const int row = batch.n_tokens++;
    d.batch_index = row;
    batch.token[row] = d.sequence.tokens.back().id;
    batch.pos[row] = position;
    batch.n_seq_id[row] = 1;
    batch.seq_id[row][0] = j;
    batch.logits[row] = 1;
  }
  if (!whisper_decode_run(*ctx, *state, batch, params.n_threads, false, params.abort_hook, params.abort_hook_data)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to decode\n", kFn);
    return false;
  }
  return true;
}

// Scores the finished sequences and returns the best decoder's index.
int best_decoder(whisper_state* state, const whisper_full_options& params, int n_dec) {
  int best_index = 0;
  double best_score = -INFINITY;
  for (int j = 0; j < n_dec; ++j) {
    auto& d = state->decoders[j];
    if (d.failed) continue;
    auto& seq = d.sequence;
    // Tokens and alternatives are cut to the accepted length before scoring, so a trailing,
    // unfinished piece does not count towards the score.
    seq.tokens.resize(std::min(seq.tokens.size(), static_cast<size_t>(seq.result_length)));
    if (seq.alternatives.size() > static_cast<size_t>(seq.result_length)) seq.alternatives.resize(seq.result_length);
    whisper_score_sequence(params, seq);
    // Low entropy over more than 32 tokens means the same few tokens keep coming back, so the
    // sequence counts as failed. If no decoder survives, index 0 is returned with its failed flag
    // set, which makes the caller try the next temperature.
    if (seq.result_length > 32 && seq.entropy < params.entropy_limit) {
      d.failed = true;
    } else if (seq.score > best_score) {
      best_score = seq.score;
      best_index = j;
    }
  }
  return best_index;
}

// One attempt at the window at `seek` with n_dec decoders at temperature t; the prompt it
// used is left in `prompt`. 0 with the best decoder's index in `best`, or a failure code.
int decode_window(whisper_context* ctx, whisper_state* state, const whisper_full_options& params,
                  const RunPlan& plan, int seek, int n_dec, float t, std::vector<whisper_token_id>& prompt,
                  int& best) {
  for (int j = 0; j < n_dec; ++j) reset_decoder(state->decoders[j], params);
  prompt = window_prompt(ctx, state, params, plan, t);
  if (const int rc = start_decoders(ctx, state, params, prompt, n_dec, t); rc != 0) return rc;

  const bool beam = params.strategy == WHISPER_STRATEGY_BEAM_SEARCH;
  const int n_prompt = static_cast<int>(prompt.size());
  for (int i = 0; i < plan.n_steps; ++i) {
    if (beam)
      for (int j = 0; j < n_dec; ++j) state->beam_candidates[j].clear();
    whisper_sampling_step(*ctx, *state, params, n_dec, t);
    if (beam) keep_best_beams(state, n_dec, i);

    bool done = true;
    for (int j = 0; j < n_dec; ++j) {
      auto& d = state->decoders[j];
      if (!d.completed && !d.failed) judge_last_token(ctx, params, plan, d, seek, i);
      done = done && (d.completed || d.failed);
    }
    if (done) break;
    // Prompt tokens hold positions 0 to n_prompt - 1, so the token sampled at step i goes to
    // n_prompt + i: after a prompt of 4 tokens, the first new one is at 4. Finished decoders have
    // left the batch by then, and the loop stops beforehand when none is running.
    if (!decode_next_tokens(ctx, state, params, n_dec, n_prompt + i)) return -9;
    whisper_logits_step(*ctx, *state, params, n_dec, t);
  }
  best = best_decoder(state, params, n_dec);
  return 0;
}

// The window at `seek` through the temperature schedule, until an attempt decodes well or
// the schedule ends. 0 with the winning decoder in `best`, or a failure code.
int decode_with_fallback(whisper_context* ctx, whisper_state* state, const whisper_full_options& params,
                         const RunPlan& plan, int seek, std::vector<whisper_token_id>& prompt, int& best) {
  for (size_t it = 0; it < plan.temperatures.size(); ++it) {
    const float t = plan.temperatures[it];
    int n_dec = 1;
    if (params.strategy == WHISPER_STRATEGY_GREEDY) {
      n_dec = t > 0.0f ? params.sampling_decoders : 1;
    } else if (params.strategy == WHISPER_STRATEGY_BEAM_SEARCH) {
      n_dec = t > 0.0f ? params.sampling_decoders : params.beam_width;
    }
    // Beam search above temperature 0 runs sampling_decoders many decoders, and a setting below 1
    // still gives one.
    n_dec = std::clamp(n_dec, 1, plan.n_decoders);
    if (const int rc = decode_window(ctx, state, params, plan, seek, n_dec, t, prompt, best); rc != 0) return rc;
    const auto& d = state->decoders[best];
    // The last attempt is kept whatever its quality, so a window always moves on with some result.
    if (it + 1 == plan.temperatures.size()) break;
    // A low mean log probability calls for a retry only if the window seems to hold speech. With
    // limits of -1.0 and 0.6, a mean of -1.3 is retried at a no-speech probability of 0.2 but
    // accepted at 0.8, and emit_segments then drops its text as silence.
    if (d.failed ||
        (d.sequence.logprob_mean < params.logprob_limit && state->no_speech_prob < params.no_speech_limit)) {
      continue;
    }
    break;
  }
  return 0;
}

// The winning decoder's tokens as segments of the window at `seek`, cut at timestamp
// tokens, with token times; the past text for the next window. Returns how far the
// window advances.
int emit_segments(whisper_context* ctx, whisper_state* state, const whisper_full_options& params, const RunPlan& plan,
                  int seek, int best_index, const std::vector<whisper_token_id>& prompt) {
  const auto& vocab = ctx->vocab;
  const auto& hp = ctx->model.hparams;
  const auto& best = state->decoders[best_index];
  const auto& tokens = best.sequence.tokens;
  int advance = best.window_advance;
  const int result_length = best.sequence.result_length;
  const bool no_speech =
      state->no_speech_prob > params.no_speech_limit && best.sequence.logprob_mean < params.logprob_limit;

  state->prompt_past.clear();
  // The past that was really used is recovered from the prompt, without its opening token and the
  // task tokens. Six tokens with three task tokens leave those at indices 1 and 2. An attempt at a
  // high temperature had no past in its prompt, so the old text is forgotten here. With a repeated
  // prompt only new tokens are stored, or the kept prompt would be included twice.
  if (!params.repeat_prompt_text && !prompt.empty() && prompt[0] == vocab.prev) {
    const size_t init_at = prompt.size() - plan.prompt_init.size();
    state->prompt_past.assign(prompt.begin() + 1, prompt.begin() + static_cast<long>(init_at));
  }
  if (!no_speech) {
    for (int i = 0; i < result_length && i < static_cast<int>(tokens.size()); ++i)
      state->prompt_past.push_back(tokens[i].id);
  }

  const size_t first_new = state->segments.size();
  auto per_segment = [&] {
    int n_new = 1;
    if (params.refine_token_times) {
      // Works on the last segment in the state, so add_segment must have pushed the segment before
      // calling this.
      whisper_exp_compute_token_level_timestamps(*ctx, *state, static_cast<int>(state->segments.size()) - 1,
                                                 params.token_prob_threshold, params.token_prob_sum_threshold);
      if (params.max_segment_length > 0)
        n_new = whisper_split_long_segment(*ctx, *state, params.max_segment_length, params.wrap_on_word);
    }
    // With alignment times requested, the callback waits until whisper_dtw_token_times has filled
    // them in for the whole window.
    if (params.segment_callback && !ctx->params.dtw_token_timestamps)
      params.segment_callback(ctx, state, n_new, params.segment_callback_data);
  };
  auto add_segment = [&](int64_t t0, int64_t t1, std::string text, size_t i0, size_t i1, bool turn) {
    whisper_text_segment s;
    s.t0 = t0;
    s.t1 = t1;
    s.text = std::move(text);
    s.no_speech_prob = state->no_speech_prob;
    s.tokens.assign(tokens.begin() + static_cast<long>(i0), tokens.begin() + static_cast<long>(i1));
    const auto& alts = best.sequence.alternatives;
    for (size_t k = i0; k < i1 && k < alts.size(); ++k) s.alternatives.push_back(alts[k]);
    s.speaker_turn_after = turn;
    print_segment(params, s);
    state->segments.push_back(std::move(s));
    per_segment();
  };

  if (!tokens.empty() && plan.has_tensors && !no_speech) {
    size_t i0 = 0;
    // The start is read from timestamp_id and not from id, because the first token itself may be
    // text.
    int64_t t0 = seek + 2 * (tokens[0].timestamp_id - vocab.beg);
    std::string text;
    bool turn = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const auto& tok = tokens[i];
      if (params.show_special_tokens || tok.id < vocab.eot) text += vocab.id_to_token.at(tok.id);
      if (params.speaker_turn_detection && tok.id == vocab.solm) turn = true;
      // With seek 1000 and timestamp_id equal to id on timestamp tokens, the tokens beg, a,
      // beg+100, beg+100, b, beg+200 give a at 1000 to 1200 and b at 1200 to 1400. The second
      // beg+100 is skipped as the other half of a pair. A timestamp with no text before it adds no
      // segment and only moves the start.
      if (tok.id > vocab.beg && !params.one_segment_per_window) {
        const int64_t t1 = seek + 2 * (tok.timestamp_id - vocab.beg);
        if (!text.empty()) add_segment(t0, t1, text, i0, i + 1, turn);
        text.clear();
        while (i + 1 < tokens.size() && tokens[i + 1].id > vocab.beg) ++i;
        t0 = t1;
        i0 = i + 1;
        turn = false;
      }
    }
    // Text left after the last cut becomes a segment that ends where the window's advance ends.
    if (!text.empty()) add_segment(t0, seek + advance, text, i0, tokens.size(), turn);
  }
  if (ctx->params.dtw_token_timestamps && state->segments.size() > first_new) {
    // a model or `audio_ctx` with fewer positions than the window has frames only heard
    // the first 2 x positions of it
    const int n_audio_ctx = state->exp_n_audio_ctx > 0 ? state->exp_n_audio_ctx : hp.n_audio_ctx;
    const int n_frames = std::min({3000, advance, plan.end - seek, 2 * n_audio_ctx});
    whisper_dtw_token_times(*ctx, *state, params, static_cast<int>(first_new),
                            static_cast<int>(state->segments.size() - first_new), seek, n_frames, 7, params.n_threads);
  }
  if (ctx->params.dtw_token_timestamps && params.segment_callback) {
    for (size_t k = first_new; k < state->segments.size(); ++k)
      params.segment_callback(ctx, state, static_cast<int32_t>(k), params.segment_callback_data);
  }

  // A single timestamp after text, not a pair, means nothing more was heard in the window, so the
  // rest of it is skipped and not decoded again. This comes last because the segments and the
  // alignment above need the advance taken from the timestamp.
  if (tokens.size() >= 2 && tokens[tokens.size() - 2].id < vocab.beg && tokens.back().id > vocab.beg)
    advance = std::min(plan.end - seek, 3000);
  return advance;
}

}  // namespace

int whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_options params,
                            const float* samples, int n_samples) {
  if (!ctx || !state) return -1;
  state->segments.clear();
  RunPlan plan;
  // A positive code from the plan is a finished run, not a failure, and is returned as 0. Segments
  // of the previous run are already cleared by then.
  if (const int rc = plan_run(ctx, state, params, samples, n_samples, plan); rc != 0) return rc > 0 ? 0 : rc;

  int seek = plan.start;
  std::vector<whisper_token_id> prompt;
  while (true) {
    if (params.progress_hook) {
      params.progress_hook(ctx, state, static_cast<int32_t>((seek - plan.start) * 100 / (plan.end - plan.start)),
                           params.progress_hook_data);
    }
    // Less than 10 frames, or 100 ms, at the end are not worth a window; judge_last_token uses the
    // same margin.
    if (seek + 10 >= plan.end) break;
    if (params.encoder_begin_callback && !params.encoder_begin_callback(ctx, state, params.encoder_begin_user_data)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: encoder_begin_callback returned false - aborting\n", kFn);
      // A refusal by the callback stops the run but returns 0, and the segments finished so far
      // stay in the state.
      break;
    }
    if (!whisper_encode_run(*ctx, *state, seek, params.n_threads, params.abort_hook, params.abort_hook_data)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to encode\n", kFn);
      return -6;
    }
    // Within 5 s of the end, any window but the first decodes without past text and without the
    // kept prompt, so that old context does not get repeated over a short remainder.
    if (seek > plan.start && seek + 500 >= plan.end) {
      state->prompt_past.clear();
      state->prompt_kept.clear();
    }
    int best = 0;
    if (const int rc = decode_with_fallback(ctx, state, params, plan, seek, prompt, best); rc != 0) return rc;
    // The loop ends because seek grows each time: the advance is a full window, at least one
    // timestamp step of 2 frames, or the remaining length, which is above 10 here.
    seek += emit_segments(ctx, state, params, plan, seek, best, prompt);
  }
  return 0;
}

int whisper_full(whisper_context* ctx, whisper_full_options params, const float* samples, int n_samples) {
  if (!ctx) return -1;
  // Uses the state stored in the context; a context without one gives -1.
  return whisper_full_state(ctx, ctx->state, params, samples, n_samples);
}

int whisper_full_state(whisper_context* ctx, whisper_state* state, whisper_full_options params, const float* samples,
                       int n_samples) {
  if (!ctx || !state) return -1;
  if (!state->vad) state->vad = std::make_unique<whisper_vad_state>();
  // Cleared on each run, so that a run without voice detection does not keep the time mapping of
  // an earlier one.
  state->vad->mapping_active = false;
  state->vad->table.clear();
  if (params.vad) {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: VAD is enabled, processing speech segments only\n", "whisper_full");
    std::vector<float> speech;
    if (!whisper_vad_pass(*state->vad, params.vad_model_file, params.vad_options, samples, n_samples, speech)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to compute VAD\n", "whisper_full");
      return -1;
    }
    // Audio without speech is a success with no text. The segments are cleared here because
    // whisper_full_with_state, which otherwise does it, is not reached.
    if (speech.empty()) {
      state->segments.clear();
      return 0;
    }
    // The run sees only the speech samples, so start offset and duration count within these and
    // not within the caller's audio.
    return whisper_full_with_state(ctx, state, params, speech.data(), static_cast<int>(speech.size()));
  }
  return whisper_full_with_state(ctx, state, params, samples, n_samples);
}
