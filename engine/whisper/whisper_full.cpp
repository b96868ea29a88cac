// The transcription run: windows of up to 30 s, each encoded once and decoded by one or
// more decoders, with a temperature fall-back for windows that decode badly, then cut into
// segments at timestamp tokens.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/whisper/whisper_impl.h"

namespace {

// Turns samples into text segments kept on the state. whisper_full can first reduce the input to
// speech; whisper_full_with_state then computes the mel spectrogram, settles language and prompt,
// and moves a seek position through the audio in 10 ms frames. Each window is encoded once and
// tried at rising temperatures, where decoders share one self-attention cache under separate
// sequence ids and alternate between choosing a token and evaluating it. The winner's tokens
// become segments and context for the next window, and its advance moves seek.
constexpr const char* kFn = "whisper_full_with_state";
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Prepares a decoder for one attempt at a window. The advance starts at 3000 frames, the full 30
// s, and stays there until a timestamp token shortens it. The grammar restarts at its start rule.
// The random generator is left alone, so a retry draws new numbers instead of repeating the last
// attempt.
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

// Compares ids only, from the end backwards, since beams often share a long beginning and differ
// in their latest tokens.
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
  // Text without a line break could otherwise sit in the output buffer while the next window is
  // decoded.
  std::fflush(stdout);
}

}  // namespace

// Returns 0 on success and a negative code on failure. Zero also covers input under 100 ms, a
// language-detection-only run and a stop requested by encoder_begin_callback, so it does not
// promise segments. params is a copy, and the changes made to it below do not reach the caller.
int whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_options params,
                            const float* samples, int n_samples) {
  if (!ctx || !state) return -1;
  auto& vocab = ctx->vocab;
  const auto& hp = ctx->model.hparams;
  state->segments.clear();

  // Without samples the run works on the mel spectrogram already held by the state.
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

  if (!params.language || !*params.language || std::strcmp(params.language, "auto") == 0 ||
      params.language_detection_only) {
    // The probabilities are indexed by language id, so the buffer is sized by the highest id and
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
    params.language = whisper_lang_str(id);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: auto-detected language: %s (p = %f)\n", kFn, params.language,
              static_cast<double>(probs[id]));
    // The answer is left in state->lang_id; the segment list stays empty.
    if (params.language_detection_only) return 0;
  }

  if (params.refine_token_times) {
    state->ts_window_start = 0;
    state->ts_last_time = 0;
    state->ts_last_id = 0;
    if (samples && n_samples > 0) state->energy = whisper_signal_energy(samples, n_samples);
  }

  // Milliseconds become 10 ms frames: an offset of 5000 and a duration of 20000 give start 500 and
  // end 2500. A duration of 0 means up to the end of the audio.
  const int start = params.start_offset_ms / 10;
  const int end = params.decode_duration_ms == 0 ? state->mel.n_len_org : start + params.decode_duration_ms / 10;
  if (end < start + 10) {
    sonus_log(GGML_LOG_LEVEL_WARN,
              "%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n", kFn,
              (end - start) * 10);
    return 0;
  }

  std::vector<float> temperatures;
  if (params.temperature_step > 0.0f) {
    // From 0.0 with step 0.2 this gives six attempts up to 1.0. The small margin keeps the last
    // one when repeated float additions land slightly above 1.0.
    for (float t = params.temperature; t < 1.0f + 1e-6f; t += params.temperature_step) temperatures.push_back(t);
  } else {
    temperatures.push_back(params.temperature);
  }
  // an empty schedule still decodes once at the given temperature
  if (temperatures.empty()) temperatures.push_back(params.temperature);

  int n_decoders = 1;
  if (params.strategy == WHISPER_STRATEGY_GREEDY) {
    n_decoders = params.sampling_decoders;
  } else if (params.strategy == WHISPER_STRATEGY_BEAM_SEARCH) {
    // Beam search uses beam_width at temperature 0 and sampling_decoders above it, so the larger
    // of the two must be provided for.
    n_decoders = std::max(params.sampling_decoders, params.beam_width);
  }
  n_decoders = std::max(1, n_decoders);
  if (n_decoders > WHISPER_MAX_DECODERS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: too many decoders requested (%d), max = %d\n", kFn, n_decoders,
              WHISPER_MAX_DECODERS);
    return -4;
  }
  // Decoder 0 is used as the state holds it. The others get buffers of vocabulary size and a
  // generator seeded with their index, so they draw differently from each other on equal
  // probabilities, and the same way again in the next run.
  for (int j = 1; j < n_decoders; ++j) {
    auto& d = state->decoders[j];
    d.sequence.tokens.reserve(state->decoders[0].sequence.tokens.capacity());
    d.probs.resize(vocab.n_vocab);
    d.logits.resize(vocab.n_vocab);
    d.logprobs.resize(vocab.n_vocab);
    d.rng = std::mt19937(static_cast<unsigned>(j));
  }

  // Without this, text from the previous call on the same state goes on serving as context.
  if (params.drop_context) {
    state->prompt_past.clear();
    state->prompt_kept.clear();
  }
  // Context may fill at most half the text positions, for example 224 of 448. The other half is
  // left for the start tokens and the generated text.
  const int n_ctx = std::min(hp.n_text_ctx / 2, params.max_text_context);

  std::vector<whisper_token_id> prompt_tokens;
  if (!params.prompt_token_ids && params.prompt_text) {
    prompt_tokens.resize(1024);
    // A negative result is the needed size with its sign flipped, so the second call gets a buffer
    // that fits. prompt_tokens has to live as long as params, which points into it from here on.
    int n = whisper_tokenize(ctx, params.prompt_text, prompt_tokens.data(), 1024);
    if (n < 0) {
      prompt_tokens.resize(static_cast<size_t>(-n));
      n = whisper_tokenize(ctx, params.prompt_text, prompt_tokens.data(), -n);
    }
    prompt_tokens.resize(static_cast<size_t>(std::max(0, n)));
    params.prompt_token_ids = prompt_tokens.data();
    params.prompt_token_count = static_cast<int32_t>(prompt_tokens.size());
  }
  if (params.prompt_token_count > 0) {
    const whisper_token_id* p = params.prompt_token_ids;
    const int count = params.prompt_token_count;
    // A prompt that is not repeated goes in front of the past text and from then on ages like it.
    // A repeated one is stored in prompt_kept and put before the past text of later windows.
    if (!params.repeat_prompt_text) {
      std::vector<whisper_token_id> merged(p, p + count);
      merged.insert(merged.end(), state->prompt_past.begin(), state->prompt_past.end());
      state->prompt_past = std::move(merged);
    } else if (state->prompt_kept.empty()) {
      // One position is reserved for the token that introduces the context: with n_ctx 224, a
      // prompt of 300 tokens keeps its last 223.
      const int keep = std::max(1, n_ctx - 1);
      if (count > keep) {
        sonus_log(GGML_LOG_LEVEL_WARN, "%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n",
                  kFn, count, keep);
      }
      const int k = std::min(keep, count);
      state->prompt_kept.assign(p + count - k, p + count);
    }
  }

  if (params.audio_ctx > hp.n_audio_ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", kFn,
              params.audio_ctx, hp.n_audio_ctx);
    return -5;
  }
  state->exp_n_audio_ctx = params.audio_ctx;

  std::vector<whisper_token_id> prompt_init;
  prompt_init.reserve(4);
  prompt_init.push_back(vocab.sot);
  if (vocab.is_multilingual()) {
    const int lang = whisper_lang_id(params.language);
    state->lang_id = lang;
    // Language tokens follow the start token in id order, so language 0 is sot + 1. The task token
    // comes after the language.
    prompt_init.insert(prompt_init.end(),
                       {vocab.sot + 1 + lang, params.translate ? vocab.translate : vocab.transcribe});
  }
  if (hp.n_text_layer == 2 && vocab.n_vocab != 51866 && !params.no_timestamps) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: using first release distilled models - forcing no_timestamps\n", kFn);
    params.no_timestamps = true;
  }
  // Placed after the check for distilled models, because that check can switch no_timestamps on.
  if (params.no_timestamps) prompt_init.push_back(vocab.not_);

  // With 448 text positions this gives 220 steps. Together with at most 224 context tokens and 4
  // start tokens the total is 448, so a sequence does not outgrow the text context.
  const int n_steps = hp.n_text_ctx / 2 - 4;
  // False for a model without loaded weights. Its decoders then finish after one step, and no
  // segments are made from what they chose.
  const bool has_tensors = ctx->model.n_loaded > 0;
  int seek = start;
  std::vector<whisper_token_id> prompt;

  while (true) {
    // Runs before the end test, so the hook also hears the position at which the loop stops.
    if (params.progress_hook) {
      params.progress_hook(ctx, state, static_cast<int32_t>((seek - start) * 100 / (end - start)),
                           params.progress_hook_data);
    }
    // A remainder of 10 frames (100 ms) or less is not decoded.
    if (seek + 10 >= end) break;
    if (params.encoder_begin_callback && !params.encoder_begin_callback(ctx, state, params.encoder_begin_user_data)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: encoder_begin_callback returned false - aborting\n", kFn);
      break;
    }
    if (!whisper_encode_run(*ctx, *state, seek, params.n_threads, params.abort_hook, params.abort_hook_data)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to encode\n", kFn);
      return -6;
    }
    // When at most 5 s remain after the first window, the earlier text and the kept prompt are
    // dropped, so the short tail is decoded without them. With end 3200 this applies from seek
    // 2700.
    if (seek > start && seek + 500 >= end) {
      state->prompt_past.clear();
      state->prompt_kept.clear();
    }

    int best_index = 0;
    for (size_t it = 0; it < temperatures.size(); ++it) {
      const float t = temperatures[it];
      int n_dec = 1;
      if (params.strategy == WHISPER_STRATEGY_GREEDY) {
        // At temperature 0 there is no random choice, so further greedy decoders would only repeat
        // the first.
        n_dec = t > 0.0f ? params.sampling_decoders : 1;
      } else if (params.strategy == WHISPER_STRATEGY_BEAM_SEARCH) {
        n_dec = t > 0.0f ? params.sampling_decoders : params.beam_width;
      }
      n_dec = std::clamp(n_dec, 1, n_decoders);
      for (int j = 0; j < n_dec; ++j) reset_decoder(state->decoders[j], params);

      prompt.clear();
      const bool kept = params.repeat_prompt_text && !state->prompt_kept.empty();
      // Hotter attempts go without context, so a bad earlier text cannot keep spoiling the window.
      // With step 0.2 from 0.0, the tries at 0, 0.2 and 0.4 use it and those from 0.6 up do not.
      if (params.max_text_context > 0 && t < 0.5f && n_ctx > 0 && (kept || !state->prompt_past.empty())) {
        prompt.push_back(vocab.prev);
        int k = 0;
        if (kept) {
          prompt.insert(prompt.end(), state->prompt_kept.begin(), state->prompt_kept.end());
          k = static_cast<int>(state->prompt_kept.size());
        }
        // Takes the newest past tokens that still fit: with n_ctx 224 and 100 kept tokens, 224 -
        // 100 - 1 = 123.
        const int take = std::max(0, std::min(static_cast<int>(state->prompt_past.size()), n_ctx - k - 1));
        prompt.insert(prompt.end(), state->prompt_past.end() - take, state->prompt_past.end());
      }
      prompt.insert(prompt.end(), prompt_init.begin(), prompt_init.end());
      const int n_prompt = static_cast<int>(prompt.size());

      // The cache is rebuilt only when an attempt needs more decoders than it was made for; a
      // larger one is reused. With 448 positions, padded to 512, one decoder gets 512 cells and
      // five get 512 x 7 = 3584.
      if (state->kv_self_n_dec < n_dec) {
        whisper_kv_cache_free(state->kv_self);
        const int cells = GGML_PAD(hp.n_text_ctx, 256) * (n_dec > 1 ? n_dec + 2 : 1);
        if (!whisper_kv_cache_init(state->kv_self, state->backends[0], ctx->itype, hp.n_text_state, hp.n_text_layer,
                                   cells)) {
          sonus_log(GGML_LOG_LEVEL_ERROR, "%s: whisper_kv_cache_init() failed for self-attention cache\n", kFn);
          // The old cache is already freed, so a count of 0 forces the next run to create one.
          state->kv_self_n_dec = 0;
          return -7;
        }
        state->kv_self_n_dec = n_dec;
      }

      // Each attempt starts again at position 0, so cells from the previous attempt must not stay
      // visible.
      whisper_kv_store_clear(state->kv_self);
      whisper_token_batch_fill(state->batch, prompt.data(), n_prompt, 0, 0);
      if (!whisper_decode_run(*ctx, *state, state->batch, params.n_threads, false, params.abort_hook,
                              params.abort_hook_data)) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to decode\n", kFn);
        return -8;
      }
      {
        // Only the row of the last prompt token predicts the first new token.
        const float* row = state->logits.data() + static_cast<size_t>(n_prompt - 1) * vocab.n_vocab;
        std::vector<float> lp(vocab.n_vocab), pr(vocab.n_vocab);
        whisper_log_softmax(row, vocab.n_vocab, lp.data());
        whisper_softmax_probs(row, vocab.n_vocab, lp.data(), pr.data());
        // Read from the unfiltered logits, before the sampling rules below apply.
        state->no_speech_prob = pr[vocab.nosp];
      }
      auto& d0 = state->decoders[0];
      // batch_index names the logits row a decoder reads. The first choice is the same for the
      // whole group, so it is filtered once and copied.
      d0.batch_index = n_prompt - 1;
      whisper_filter_logits(*ctx, *state, d0, params, t);
      for (int j = 1; j < n_dec; ++j) {
        // Gives each further decoder the prompt's cells under its own sequence id, so the prompt
        // is evaluated only once.
        whisper_kv_store_copy(state->kv_self, 0, j, -1, -1);
        auto& d = state->decoders[j];
        d.probs = d0.probs;
        d.logits = d0.logits;
        d.logprobs = d0.logprobs;
      }

      const bool beam = params.strategy == WHISPER_STRATEGY_BEAM_SEARCH;
      for (int i = 0; i < n_steps; ++i) {
        if (beam)
          for (int j = 0; j < n_dec; ++j) state->beam_candidates[j].clear();
        whisper_sampling_step(*ctx, *state, params, n_dec, t);

        if (beam) {
          std::vector<whisper_beam_candidate> all;
          for (int j = 0; j < n_dec; ++j)
            for (auto& c : state->beam_candidates[j]) all.push_back(std::move(c));
          // Ranks the candidates of the whole group by summed log probability. Ties go to the
          // lower decoder index, which keeps the result repeatable.
          std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            if (a.sequence.logprob_sum_all != b.sequence.logprob_sum_all)
              return a.sequence.logprob_sum_all > b.sequence.logprob_sum_all;
            return a.decoder_index < b.decoder_index;
          });
          size_t c = 0;
          std::vector<int> moved;
          for (int j = 0; j < n_dec && !all.empty(); ++j) {
            auto& d = state->decoders[j];
            if (d.completed || d.failed) continue;
            // With fewer candidates than running decoders, the list is used again from the best
            // one.
            if (c >= all.size()) c = 0;
            auto& cand = all[c++];
            // From the second step on, directly following candidates with the same tokens are
            // skipped, so that two decoders do not spend their beams on one text.
            if (i > 0) {
              while (c < all.size() && same_tokens(all[c].sequence, cand.sequence)) ++c;
            }
            d.window_advance = cand.window_advance;
            d.has_timestamp = cand.has_timestamp;
            d.sequence = cand.sequence;
            d.grammar = cand.grammar;
            // Cache sequences move in two passes through temporary ids above the decoder range. If
            // decoder 0 continues from 1 and decoder 1 from 0, a direct copy would overwrite a
            // source that is still needed.
            whisper_kv_store_copy(state->kv_self, cand.decoder_index, WHISPER_MAX_DECODERS + j, -1, -1);
            moved.push_back(j);
          }
          // With the sources safely copied, each moved decoder's old cells are replaced by its new
          // ones and the temporary id is released.
          for (int j : moved) {
            whisper_kv_store_remove(state->kv_self, j, -1, -1);
            whisper_kv_store_copy(state->kv_self, WHISPER_MAX_DECODERS + j, j, -1, -1);
            whisper_kv_store_remove(state->kv_self, WHISPER_MAX_DECODERS + j, -1, -1);
          }
        }

        for (int j = 0; j < n_dec; ++j) {
          auto& d = state->decoders[j];
          if (d.completed || d.failed) continue;
          auto& seq = d.sequence;
          const auto& token = seq.tokens.back();
          if (token.id > vocab.beg) {
            // Timestamp tokens count in steps of 20 ms, which is two frames: beg + 150 means 300
            // frames, or 3 s into the window.
            const int delta = 2 * (token.id - vocab.beg);
            // A timestamp earlier than the last one fails the decoder if text came between them.
            // Directly after a timestamp result_length equals i, so a neighbouring pair is not
            // judged here.
            if (d.has_timestamp && d.window_advance > delta && seq.result_length < i) {
              d.failed = true;
              continue;
            }
            d.window_advance = delta;
            // Marks the tokens up to and including the latest timestamp as the part worth keeping;
            // later ones are cut off if no further timestamp confirms them.
            seq.result_length = i + 1;
            d.has_timestamp = true;
          }
          if (params.grammar_rule_set) whisper_grammar_take_token(*ctx, d.grammar, token.id);
          // A decoder ends at the end-of-text token, at the token limit, or when its timestamp
          // comes within 100 ms of the end of the audio.
          const bool ends = token.id == vocab.eot ||
                            (params.max_segment_tokens > 0 && i >= params.max_segment_tokens) ||
                            (d.has_timestamp && seek + d.window_advance + 10 >= end);
          if (ends) {
            if (seq.result_length == 0 && !params.no_timestamps) {
              // Ending without a timestamp is accepted only if the window reaches the end of the
              // audio. With the advance still at 3000, seek 0 and end 2000 pass, while end 6000
              // fails because the rest of the window would be lost unnoticed.
              if (seek + d.window_advance + 10 >= end) {
                seq.result_length = i + 1;
              } else {
                d.failed = true;
                continue;
              }
            }
            // In these modes timestamps do not cut the window: the full token list is kept and
            // seek moves on by 30 s.
            if (params.one_segment_per_window || params.no_timestamps) {
              seq.result_length = i + 1;
              d.window_advance = 3000;
            }
            d.completed = true;
            continue;
          }
          if (!has_tensors) {
            d.window_advance = 3000;
            d.completed = true;
          } else if (i == n_steps - 1 && (seq.result_length == 0 || d.window_advance < 1500)) {
            // Out of steps with no timestamp, or with one in the first 15 s only, is treated as a
            // decoder stuck in a loop. With a later timestamp it is not failed, and its text up to
            // there can still win.
            d.failed = true;
          }
        }

        bool done = true;
        for (int j = 0; j < n_dec; ++j) done = done && (state->decoders[j].completed || state->decoders[j].failed);
        if (done) break;

        // The batch holds one row per running decoder, so rows close up as decoders finish: if
        // only 0 and 2 are left, they use rows 0 and 1. batch_index records this for the logits
        // step, while seq_id keeps the decoder's own number for the cache.
        auto& batch = state->batch;
        batch.n_tokens = 0;
        for (int j = 0; j < n_dec; ++j) {
          auto& d = state->decoders[j];
          if (d.completed || d.failed) continue;
          const int row = batch.n_tokens++;
          d.batch_index = row;
          batch.token[row] = d.sequence.tokens.back().id;
          // Token i sits directly behind the prompt, at position n_prompt + i.
          batch.pos[row] = n_prompt + i;
          batch.n_seq_id[row] = 1;
          batch.seq_id[row][0] = j;
          batch.logits[row] = 1;
        }
        if (!whisper_decode_run(*ctx, *state, batch, params.n_threads, false, params.abort_hook,
                                params.abort_hook_data)) {
          sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to decode\n", kFn);
          return -9;
        }
        whisper_logits_step(*ctx, *state, params, n_dec, t);
      }

      // Index 0 stays selected if no decoder survives; the check after the loop then sees its
      // failed flag.
      best_index = 0;
      double best_score = -INFINITY;
      for (int j = 0; j < n_dec; ++j) {
        auto& d = state->decoders[j];
        if (d.failed) continue;
        auto& seq = d.sequence;
        // Drops what follows the last accepted timestamp, before scoring, and shortens the
        // alternatives to match because they run parallel to the tokens.
        seq.tokens.resize(std::min(seq.tokens.size(), static_cast<size_t>(seq.result_length)));
        if (seq.alternatives.size() > static_cast<size_t>(seq.result_length))
          seq.alternatives.resize(seq.result_length);
        whisper_score_sequence(params, seq);
        // Low entropy over more than 32 tokens means few distinct tokens, the mark of repeated
        // text.
        if (seq.result_length > 32 && seq.entropy < params.entropy_limit) {
          d.failed = true;
        } else if (seq.score > best_score) {
          best_score = seq.score;
          best_index = j;
        }
      }
      const auto& best = state->decoders[best_index];
      // The last temperature is final: its result is used even if it would have failed the test
      // below.
      if (it + 1 == temperatures.size()) break;
      // A low mean log probability calls for a hotter attempt only while the no-speech probability
      // is below its limit. Above it, silence explains the poor text and retrying would not help.
      if (best.failed ||
          (best.sequence.logprob_mean < params.logprob_limit && state->no_speech_prob < params.no_speech_limit)) {
        continue;
      }
      break;
    }

    // segments from the winning decoder
    const auto& best = state->decoders[best_index];
    const auto& tokens = best.sequence.tokens;
    int advance = best.window_advance;
    const int result_length = best.sequence.result_length;
    // Both signs are required, so confident text survives a high no-speech probability.
    const bool no_speech =
        state->no_speech_prob > params.no_speech_limit && best.sequence.logprob_mean < params.logprob_limit;

    state->prompt_past.clear();
    if (!params.repeat_prompt_text && !prompt.empty() && prompt[0] == vocab.prev) {
      // Carries over the context between the introducing token and the start tokens: for prev, a,
      // b, sot, language, task it keeps a and b. After an attempt without context there is nothing
      // to carry, and the past restarts with this window.
      const size_t init_at = prompt.size() - prompt_init.size();
      state->prompt_past.assign(prompt.begin() + 1, prompt.begin() + static_cast<long>(init_at));
    }
    // Text from a window judged silent is kept out of the next window's context.
    if (!no_speech) {
      for (int i = 0; i < result_length && i < static_cast<int>(tokens.size()); ++i)
        state->prompt_past.push_back(tokens[i].id);
    }

    const size_t first_new = state->segments.size();
    // Finishes the segment just appended. Splitting a long one can turn it into several, and n_new
    // takes that count. With DTW times enabled the callback is held back until those times are
    // computed further down.
    auto per_segment = [&] {
      int n_new = 1;
      if (params.refine_token_times) {
        whisper_exp_compute_token_level_timestamps(*ctx, *state, static_cast<int>(state->segments.size()) - 1,
                                                   params.token_prob_threshold, params.token_prob_sum_threshold);
        if (params.max_segment_length > 0)
          n_new = whisper_split_long_segment(*ctx, *state, params.max_segment_length, params.wrap_on_word);
      }
      if (params.segment_callback && !ctx->params.dtw_token_timestamps)
        params.segment_callback(ctx, state, n_new, params.segment_callback_data);
    };
    // Times are absolute 10 ms frames; the tokens are the half-open range from i0 to i1, copied
    // with their alternatives where those exist.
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

    if (!tokens.empty() && has_tensors && !no_speech) {
      size_t i0 = 0;
      // With seek 3000 and a first timestamp of beg + 50, the segment starts at frame 3100, or 31
      // s.
      int64_t t0 = seek + 2 * (tokens[0].timestamp_id - vocab.beg);
      std::string text;
      bool turn = false;
      for (size_t i = 0; i < tokens.size(); ++i) {
        const auto& tok = tokens[i];
        if (params.show_special_tokens || tok.id < vocab.eot) text += vocab.id_to_token[tok.id];
        if (params.speaker_turn_detection && tok.id == vocab.solm) turn = true;
        if (tok.id > vocab.beg && !params.one_segment_per_window) {
          const int64_t t1 = seek + 2 * (tok.timestamp_id - vocab.beg);
          // An opening timestamp has no text before it and so creates no segment; it only moves
          // t0.
          if (!text.empty()) add_segment(t0, t1, text, i0, i + 1, turn);
          text.clear();
          while (i + 1 < tokens.size() && tokens[i + 1].id > vocab.beg) ++i;
          // The next segment starts where this one ended, even if more timestamps directly
          // followed; those have been skipped.
          t0 = t1;
          i0 = i + 1;
          turn = false;
        }
      }
      // Text not closed by a timestamp, as with no_timestamps or one segment per window, ends
      // where the window's advance ends.
      if (!text.empty()) add_segment(t0, seek + advance, text, i0, tokens.size(), turn);
    }
    if (ctx->params.dtw_token_timestamps && state->segments.size() > first_new) {
      // a model or `audio_ctx` with fewer positions than the window has frames only heard
      // the first 2 x positions of it
      const int n_audio_ctx = state->exp_n_audio_ctx > 0 ? state->exp_n_audio_ctx : hp.n_audio_ctx;
      // The smallest limit wins: with audio_ctx 750 the encoder covered 1500 frames, so a longer
      // advance is cut to that.
      const int n_frames = std::min({3000, advance, end - seek, 2 * n_audio_ctx});
      whisper_dtw_token_times(*ctx, *state, params, static_cast<int>(first_new),
                              static_cast<int>(state->segments.size() - first_new), seek, n_frames, 7,
                              params.n_threads);
    }
    if (ctx->params.dtw_token_timestamps && params.segment_callback) {
      for (size_t k = first_new; k < state->segments.size(); ++k)
        params.segment_callback(ctx, state, static_cast<int32_t>(k), params.segment_callback_data);
    }

    // One timestamp after text, instead of a pair, means no new segment was opened behind it, so
    // the rest of the window is skipped. Text ending at 12 s then moves seek by up to 3000 frames,
    // not 1200. The segments and DTW times above still use the shorter advance.
    if (tokens.size() >= 2 && tokens[tokens.size() - 2].id < vocab.beg && tokens.back().id > vocab.beg)
      advance = std::min(end - seek, 3000);
    seek += advance;
  }
  return 0;
}

// Runs on the context's own state and fails if there is none. Without VAD the samples go straight
// to whisper_full_with_state.
int whisper_full(whisper_context* ctx, whisper_full_options params, const float* samples, int n_samples) {
  if (!ctx || !ctx->state) return -1;
  whisper_state* state = ctx->state;
  if (!state->vad) state->vad = std::make_unique<whisper_vad_state>();
  // Clears the time mapping of an earlier call, which would otherwise still be marked active for a
  // run without VAD.
  state->vad->mapping_active = false;
  state->vad->table.clear();
  if (params.vad) {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: VAD is enabled, processing speech segments only\n", "whisper_full");
    std::vector<float> speech;
    if (!whisper_vad_pass(*state->vad, params.vad_model_file, params.vad_options, samples, n_samples, speech)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to compute VAD\n", "whisper_full");
      return -1;
    }
    // No speech is a success with no segments. The list must be cleared here, because the function
    // that normally does it is not called.
    if (speech.empty()) {
      state->segments.clear();
      return 0;
    }
    return whisper_full_with_state(ctx, state, params, speech.data(), static_cast<int>(speech.size()));
  }
  return whisper_full_with_state(ctx, state, params, samples, n_samples);
}
