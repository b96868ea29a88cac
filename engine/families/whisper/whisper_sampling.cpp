// One token step of a decoder: the logit filters, log-softmax, the greedy, random and beam
// draws with their runner-up lists, and the score that ranks finished decoders.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <regex>

#include "engine/core/sonus_log.h"
#include "engine/core/workers.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// The mark of a forbidden token. The softmax helpers test for it by equality, so a filter has to
// write exactly this value rather than a very low number.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

const std::vector<std::string>& non_speech_tokens() {
  static const std::vector<std::string> list = {
      "\"",  "#",  "(",  ")",   "*",   "+",  "/",  ":",  ";",  "<",  "=",   ">",   "@",   "[",  "\\",  "]",  "^",  "_",
      "`",   "{",  "|",  "}",   "~",   "「", "」", "『", "』", "<<", ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
      "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪", "♩",   "♪",   "♫",  "♬",   "♭",  "♮",  "♯"};
  return list;
}

// Text that the vocabulary does not hold as a single token is skipped without a message, so the
// lists may name tokens a given model lacks. The id check keeps the write inside the row of
// n_vocab logits.
void forbid_text(const whisper_vocabulary& vocab, const std::string& text, float* logits) {
  auto it = vocab.token_to_id.find(text);
  if (it != vocab.token_to_id.end() && it->second >= 0 && it->second < vocab.n_vocab) logits[it->second] = kNegInf;
}

// Largest timestamp probability, its id and the sum over all timestamps, in double.
void timestamp_stats(const whisper_vocabulary& vocab, const float* probs, int n, whisper_token_record& r) {
  double sum = 0.0, max = 0.0;
  r.timestamp_id = vocab.beg;
  for (int i = vocab.beg; i < n; ++i) {
    if (probs[i] == kNegInf) continue;
    sum += probs[i];
    if (probs[i] > max) {
      max = probs[i];
      r.timestamp_id = i;
    }
  }
  // The share of the best timestamp among all timestamps: 0.3 out of 0.3 + 0.1 gives 0.75. The
  // small term turns the case without timestamp probability into 0 instead of 0 / 0, and
  // timestamp_id then stays at vocab.beg.
  r.timestamp_p = static_cast<float>(max / (sum + 1e-10));
  r.timestamp_p_sum = static_cast<float>(sum);
}

whisper_token_record fresh_record(const whisper_vocabulary& vocab) {
  whisper_token_record r;
  r.id = 0;
  r.timestamp_id = vocab.beg;
  return r;
}

// Takes decoder indices from one counter on up to n_threads threads; the caller works too.
template <typename F>
void for_each_live_decoder(whisper_state& state, int n_decoders, int n_threads, F&& body) {
  std::atomic<int> next{0};
  auto work = [&] {
    // fetch_add hands out an index once, so a body has decoder j to itself and needs no lock as
    // long as it writes to that decoder or to slots of index j.
    for (int j = next.fetch_add(1); j < n_decoders; j = next.fetch_add(1)) {
      auto& d = state.decoders[j];
      if (d.completed || d.failed) continue;
      body(j, d);
    }
  };
  // each part takes decoders until none is left, so fewer threads still take them all
  sonus::run_parts(std::max(1, std::min(n_threads, n_decoders)), [&](int) { work(); });
}

}  // namespace

// Subtracts the largest logit before exponentiating, so exp gets no positive argument and cannot
// overflow. Logits 2 and 1 give s = 1.368 and l = 2.313, so the results are -0.313 and -1.313. If
// all entries are forbidden, all outputs stay at negative infinity.
void whisper_log_softmax(const float* logits, int n, float* logprobs) {
  float m = kNegInf;
  for (int i = 0; i < n; ++i) m = std::max(m, logits[i]);
  float s = 0.0f;
  for (int i = 0; i < n; ++i)
    if (logits[i] > kNegInf) s += std::exp(logits[i] - m);
  const float l = std::log(s) + m;
  for (int i = 0; i < n; ++i) logprobs[i] = logits[i] == kNegInf ? kNegInf : logits[i] - l;
}

// A forbidden token gets exactly 0, which keeps it out of the random draws and the runner-up
// lists. The log-probabilities must come from these same logits.
void whisper_softmax_probs(const float* logits, int n, const float* logprobs, float* probs) {
  for (int i = 0; i < n; ++i) probs[i] = logits[i] == kNegInf ? 0.0f : std::exp(logprobs[i]);
}

// Copies the decoder's row out of the shared logits and filters the copy, so decoders with the
// same batch_index do not disturb each other and the row can be filtered again at another
// temperature. The masks must come before the log-softmax, since the probabilities are spread over
// the tokens still allowed.
void whisper_filter_logits(whisper_context& ctx, whisper_state& state, whisper_run_decoder& decoder,
                           const whisper_full_options& params, float temperature) {
  const auto& vocab = ctx.vocab;
  const int n = static_cast<int>(vocab.id_to_token.size());
  SONUS_ASSERT(n == vocab.n_vocab);
  const auto& tokens = decoder.sequence.tokens;
  const float* row = state.logits.data() + static_cast<size_t>(decoder.batch_index) * n;
  decoder.logits.assign(row, row + n);
  decoder.probs.resize(n);
  decoder.logprobs.resize(n);
  float* logits = decoder.logits.data();
  // Temperature 0 stands for the greedy pick and skips the division by zero. A value of 0.5
  // doubles the gaps between logits and so sharpens the distribution.
  if (temperature > 0.0f)
    for (int i = 0; i < n; ++i) logits[i] /= temperature;

  // Concerns the first token alone; without it a decoder could end at once or open with a bare
  // space.
  if (params.suppress_blank_start && tokens.empty()) {
    logits[vocab.eot] = kNegInf;
    forbid_text(vocab, " ", logits);
  }
  logits[vocab.not_] = kNegInf;
  if (params.no_timestamps)
    for (int i = vocab.beg; i < n; ++i) logits[i] = kNegInf;
  logits[vocab.sot] = kNegInf;
  logits[vocab.nosp] = kNegInf;
  if (!params.speaker_turn_detection) logits[vocab.solm] = kNegInf;
  logits[vocab.translate] = kNegInf;
  logits[vocab.transcribe] = kNegInf;
  logits[vocab.prev] = kNegInf;
  // The language tokens follow sot directly, one id per language; the bound keeps the write inside
  // the row if the vocabulary ends earlier.
  for (int l = 0; l < vocab.num_languages(); ++l)
    if (vocab.sot + 1 + l < n) logits[vocab.sot + 1 + l] = kNegInf;

  // The hook runs after the fixed masks and can therefore lift them, while the pattern, symbol,
  // timestamp and grammar rules below still apply to whatever it writes.
  if (params.logits_hook) {
    params.logits_hook(&ctx, &state, tokens.data(), static_cast<int32_t>(tokens.size()), logits,
                       params.logits_hook_data);
  }
  if (params.suppress_pattern && *params.suppress_pattern) {
    // a pattern that does not compile forbids nothing
    std::regex re;
    bool ok = true;
    try {
      re = std::regex(params.suppress_pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      ok = false;
    }
    if (ok) {
      // The match has to cover the whole token text: a pattern of ab forbids the token ab but
      // leaves abc alone.
      for (int id = 0; id < n; ++id)
        if (std::regex_match(vocab.id_to_token[static_cast<size_t>(id)], re)) logits[id] = kNegInf;
    }
  }
  if (params.suppress_non_speech) {
    // Symbols are forbidden both bare and with a leading space, which are different tokens. A
    // single hyphen or apostrophe is forbidden just with the space, so both remain usable inside a
    // word.
    for (const auto& s : non_speech_tokens()) {
      forbid_text(vocab, s, logits);
      forbid_text(vocab, " " + s, logits);
    }
    forbid_text(vocab, " -", logits);
    forbid_text(vocab, " '", logits);
  }

  // timestamps come in pairs: one closes a text run, the next opens another
  if (!tokens.empty()) {
    const bool last_ts = tokens.back().id >= vocab.beg;
    // A lone first timestamp counts as the end of a pair, so text or the end token must follow it.
    // After text and one timestamp the ids below eot are closed, which leaves the end token or a
    // second timestamp.
    const bool prev_ts = tokens.size() < 2 || tokens[tokens.size() - 2].id >= vocab.beg;
    if (last_ts) {
      if (prev_ts) {
        for (int i = vocab.beg; i < n; ++i) logits[i] = kNegInf;
      } else {
        for (int i = 0; i < vocab.eot; ++i) logits[i] = kNegInf;
      }
    }
  }
  if (tokens.empty() && params.initial_timestamp_limit > 0.0f) {
    // Seconds per timestamp id: with 1500 audio positions it is 0.02, so a limit of 1.0 gives k =
    // 50. The id beg + 50 is the last one allowed as an opening, and those from beg + 51 on are
    // forbidden.
    const float precision = 30.0f / static_cast<float>(ctx.model.hparams.n_audio_ctx);
    const int k = static_cast<int>(std::round(params.initial_timestamp_limit / precision));
    for (int i = vocab.beg + k + 1; i < n; ++i) logits[i] = kNegInf;
  }
  if (decoder.has_timestamp) {
    // window_advance runs at two units per timestamp id, so 300 forbids beg to beg + 149. Time
    // cannot step back, but beg + 150 itself may come again.
    const int limit = std::min(n, vocab.beg + decoder.window_advance / 2);
    for (int i = vocab.beg; i < limit; ++i) logits[i] = kNegInf;
  }

  float* logprobs = decoder.logprobs.data();
  whisper_log_softmax(logits, n, logprobs);

  // The log of the summed timestamp probability, computed relative to the largest term for the
  // same reason as in whisper_log_softmax.
  float ts_max = kNegInf;
  for (int i = vocab.beg; i < n; ++i) ts_max = std::max(ts_max, logprobs[i]);
  float ts_logprob = kNegInf;
  if (ts_max > kNegInf) {
    float sum = 0.0f;
    for (int i = vocab.beg; i < n; ++i)
      if (logprobs[i] > kNegInf) sum += std::exp(logprobs[i] - ts_max);
    if (sum > 0.0f) ts_logprob = std::log(sum) + ts_max;
  }
  float text_max = kNegInf;
  for (int i = 0; i < vocab.beg; ++i) text_max = std::max(text_max, logprobs[i]);
  // Timestamps are weighed as a group: ten at 0.05 make 0.5 and beat a best text token of 0.3,
  // though none would win alone. The remaining log-probabilities are not rescaled, so they still
  // refer to the full distribution.
  if (ts_logprob > text_max) {
    for (int i = 0; i < vocab.beg; ++i) {
      logits[i] = kNegInf;
      logprobs[i] = kNegInf;
    }
  } else if (params.grammar_rule_count != 0) {
    // The grammar is consulted just when timestamps did not win. Its mask changes the logits, so
    // the log-probabilities have to be computed again.
    whisper_grammar_mask_logits(ctx, params, logits, decoder.grammar);
    whisper_log_softmax(logits, n, logprobs);
  }
  whisper_softmax_probs(logits, n, logprobs, decoder.probs.data());
}

// Keeps the list sorted by falling probability: a new entry goes in last and settle moves it up.
// Zero probabilities and the chosen token are left out, so the list may end up short. For 0.1,
// 0.5, 0.3, 0.1 with id 1 chosen and two wanted, the result is ids 2 and 0; id 3 only ties and
// does not displace id 0.
void whisper_top_alternatives(const float* probs, int n, whisper_token_id chosen, int n_alternatives,
                              std::vector<whisper_token_alternative>& out) {
  out.clear();
  if (n_alternatives <= 0 || n <= 0) return;
  auto settle = [&] {
    for (size_t k = out.size() - 1; k > 0 && out[k - 1].p < out[k].p; --k) std::swap(out[k - 1], out[k]);
  };
  for (int i = 0; i < n; ++i) {
    if (i == chosen || !(probs[i] > 0.0f)) continue;
    if (static_cast<int>(out.size()) < n_alternatives) {
      out.push_back({i, probs[i]});
      settle();
    } else if (probs[i] > out.back().p) {
      out.back() = {i, probs[i]};
      settle();
    }
  }
}

// Works on the probabilities whisper_filter_logits left in the decoder, so that has to run first.
// The best pick takes the lowest id on a tie; a random pick advances the decoder's own generator,
// so the outcome does not depend on thread timing.
whisper_token_record whisper_pick_token(const whisper_context& ctx, whisper_run_decoder& decoder, bool best,
                                        int n_alternatives, std::vector<whisper_token_alternative>* alternatives) {
  const auto& vocab = ctx.vocab;
  const int n = static_cast<int>(decoder.probs.size());
  const float* probs = decoder.probs.data();
  whisper_token_record r = fresh_record(vocab);
  timestamp_stats(vocab, probs, n, r);
  if (best) {
    float max = -1.0f;
    for (int i = 0; i < n; ++i) {
      if (probs[i] > max) {
        max = probs[i];
        r.id = i;
      }
    }
  } else {
    std::discrete_distribution<> dist(decoder.probs.begin(), decoder.probs.end());
    r.id = dist(decoder.rng);
  }
  r.p = probs[r.id];
  r.log_p = decoder.logprobs[r.id];
  // A picked timestamp replaces the best one found by timestamp_stats, and timestamp_p then holds
  // its plain probability instead of its share among timestamps.
  if (r.id >= vocab.beg) {
    r.timestamp_id = r.id;
    r.timestamp_p = r.p;
  }
  if (alternatives) {
    if (n_alternatives < 1) {
      alternatives->clear();
    } else {
      whisper_top_alternatives(probs, n, r.id, n_alternatives, *alternatives);
    }
  }
  return r;
}

// Makes k independent weighted draws rather than taking the k most probable tokens, so the same
// token can appear more than once. The timestamp figures are computed once because the draws share
// one distribution.
std::vector<whisper_token_record> whisper_pick_tokens_top_k(const whisper_context& ctx, whisper_run_decoder& decoder,
                                                            int k) {
  const auto& vocab = ctx.vocab;
  const int n = static_cast<int>(decoder.probs.size());
  whisper_token_record base = fresh_record(vocab);
  timestamp_stats(vocab, decoder.probs.data(), n, base);
  std::vector<whisper_token_record> out;
  std::discrete_distribution<> dist(decoder.probs.begin(), decoder.probs.end());
  for (int i = 0; i < k; ++i) {
    whisper_token_record r = base;
    r.id = dist(decoder.rng);
    r.p = decoder.probs[r.id];
    r.log_p = decoder.logprobs[r.id];
    if (r.id >= vocab.beg) {
      r.timestamp_id = r.id;
      r.timestamp_p = r.p;
    }
    out.push_back(r);
  }
  return out;
}

// Uses the first result_length tokens, which must not exceed the tokens held. An empty result
// returns early and keeps its earlier figures, which also avoids dividing by zero.
void whisper_score_sequence(const whisper_full_options& params, whisper_token_sequence& sequence) {
  const int len = sequence.result_length;
  if (len == 0) return;
  double sum = 0.0;
  for (int i = 0; i < len; ++i) sum += sequence.tokens[i].log_p;
  sequence.logprob_sum = sum;
  sequence.logprob_mean = sum / len;
  double penalty = len;
  // With exponent 1 and 7 tokens the penalty is 12 / 6 = 2. With an exponent of 0 or less it is
  // the length itself, so the score equals the mean log-probability.
  if (params.length_score_exponent > 0.0f) penalty = std::pow((5.0 + len) / 6.0, params.length_score_exponent);
  sequence.score = sum / penalty;

  // Looks at the last 32 tokens at most, where a low value reveals repetition: 32 copies of one id
  // give 0, 32 different ids give ln 32, about 3.47.
  const int c = std::min(32, len);
  std::map<whisper_token_id, int> counts;
  for (int i = len - c; i < len; ++i) ++counts[sequence.tokens[i].id];
  double entropy = 0.0;
  for (const auto& [id, k] : counts) {
    const double q = static_cast<double>(k) / c;
    entropy -= q * std::log(q);
  }
  sequence.entropy = entropy;
}

// Expects whisper_logits_step to have run for the same decoders. Greedy extends a decoder's
// sequence in place; beam search leaves the decoder as it is and appends full copies, each one
// token longer, to beam_candidates[j].
void whisper_sampling_step(whisper_context& ctx, whisper_state& state, const whisper_full_options& params,
                           int n_decoders, float temperature) {
  const bool beam = params.strategy == WHISPER_STRATEGY_BEAM_SEARCH;
  for_each_live_decoder(state, n_decoders, params.n_threads, [&](int j, whisper_run_decoder& d) {
    if (!beam) {
      std::vector<whisper_token_alternative> alts;
      const int na = params.n_alternatives;
      const auto r = whisper_pick_token(ctx, d, temperature<1e-6f, na, na> 0 ? &alts : nullptr);
      d.sequence.tokens.push_back(r);
      // Pushed together with the token, so that the two lists stay aligned by index.
      if (na > 0) d.sequence.alternatives.push_back(std::move(alts));
      d.sequence.logprob_sum_all += r.log_p;
      return;
    }
    for (const auto& r : whisper_pick_tokens_top_k(ctx, d, params.beam_width)) {
      whisper_beam_candidate c;
      c.decoder_index = j;
      c.window_advance = d.window_advance;
      c.has_timestamp = d.has_timestamp;
      c.sequence = d.sequence;
      c.sequence.tokens.push_back(r);
      c.sequence.logprob_sum_all += r.log_p;
      c.grammar = d.grammar;
      state.beam_candidates[j].push_back(std::move(c));
    }
  });
}

// Decoders write to their own buffers and share state.logits for reading. A logits_hook is called
// from these worker threads, so it may be entered for several decoders at once.
void whisper_logits_step(whisper_context& ctx, whisper_state& state, const whisper_full_options& params, int n_decoders,
                         float temperature) {
  for_each_live_decoder(state, n_decoders, params.n_threads, [&](int, whisper_run_decoder& d) {
    const whisper_full_options copy = params;
    whisper_filter_logits(ctx, state, d, copy, temperature);
  });
}
