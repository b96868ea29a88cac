#include "engine/core/sonus_recipes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sonus {

std::string source_language(const sonus_session& session, const sonus_call& call, const char* fallback) {
  if (call.language_given) return call.language;
  if (!session.language.empty()) return session.language;
  return fallback;
}

std::string clean_token_text(const char* text, TokenCleanup cleanup) {
  if (!text || !*text) return {};
  const std::string_view t(text);
  switch (cleanup) {
    case TokenCleanup::kNone:
      return std::string(t);
    case TokenCleanup::kSentencePiece:
      return spaces_from_sentencepiece(t);
    case TokenCleanup::kBytePairs: {
      std::string out;
      for (size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        const auto next = i + 1 < t.size() ? static_cast<unsigned char>(t[i + 1]) : 0;
        if (c == 0xC4 && next == 0xA0) {
          out += ' ';
          ++i;
        } else if (c == 0xC4 && next == 0x8A) {
          out += '\n';
          ++i;
        } else {
          out += t[i];
        }
      }
      return out;
    }
    case TokenCleanup::kSpecialOrBpe:
      if (t.size() >= 4 && t[0] == '<' && t[1] == '|') return {};
      return bpe_token_bytes(t);
  }
  return {};
}

sonus_result* token_result_segment(sonus_token_result* tr, void* ctx, int duration_samples,
                                   const char* (*token_text)(void* ctx, int id), TokenCleanup cleanup) {
  if (!tr) return nullptr;
  if (!tr->text) {
    sonus_token_result_free(tr);
    return nullptr;
  }
  std::vector<sonus_token> tokens;
  for (int i = 0; i < tr->count; ++i) {
    sonus_token tok;
    if (tr->ids && token_text) tok.text = clean_token_text(token_text(ctx, tr->ids[i]), cleanup);
    tok.p = tr->probs ? tr->probs[i] : -1.0f;
    tokens.push_back(std::move(tok));
  }
  sonus_result* result = result_text_segment(new sonus_result, duration_samples, tr->text, tokens);
  sonus_token_result_free(tr);
  return result;
}

sonus_result* run_token_recipe(const sonus_session& session, void* ctx, const float* samples, int n,
                               int duration_samples, const token_recipe& recipe) {
  if (session.beam_size > 1 && recipe.set_beam_size) recipe.set_beam_size(ctx, session.beam_size);
  return token_result_segment(recipe.transcribe(ctx, samples, n), ctx, duration_samples, recipe.token_text,
                              recipe.cleanup);
}

sonus_result* text_only_result(int n_samples, char* text) {
  return result_single_segment(new sonus_result, n_samples, text, true);
}

sonus_result* span_of_tokens_result(const char* text, const std::vector<timed_token>& tokens) {
  sonus_segment seg;
  seg.text = text ? text : "";
  if (!tokens.empty()) {
    seg.t0 = tokens.front().t0;
    seg.t1 = tokens.back().t1;
  }
  for (const auto& t : tokens) {
    sonus_token tok;
    tok.text = t.text;
    tok.t0 = t.t0;
    tok.t1 = t.t1;
    tok.p = t.p > 0.0f ? t.p : 1.0f;
    seg.tokens.push_back(std::move(tok));
  }
  auto* result = new sonus_result;
  result->segments.push_back(std::move(seg));
  return result;
}

sonus_result* whole_input_timed_result(int n_samples, const char* text, const std::vector<timed_token>& tokens) {
  std::vector<sonus_token> records;
  for (const auto& t : tokens) records.push_back({t.text, t.t0, t.t1, t.p, {}});
  return result_text_segment(new sonus_result, n_samples, text ? text : "", records);
}

sonus_result* ctc_spans_result(int n_samples, const char* text, const std::vector<ctc_span>& spans, int frame_cs) {
  if (!text) return nullptr;
  const size_t text_len = std::strlen(text);
  std::vector<sonus_token> records;
  for (const auto& s : spans) {
    sonus_token tok;
    // A range the text does not hold gives what lies inside it, never a read past the end.
    if (s.length > 0 && s.offset >= 0 && static_cast<size_t>(s.offset) < text_len) {
      tok.text.assign(text + s.offset,
                      std::min(static_cast<size_t>(s.length), text_len - static_cast<size_t>(s.offset)));
    }
    tok.t0 = static_cast<int64_t>(frame_cs) * s.first_frame;
    tok.t1 = static_cast<int64_t>(frame_cs) * (s.last_frame + 1);
    tok.p = s.p;
    records.push_back(std::move(tok));
  }
  return result_text_segment(new sonus_result, n_samples, text, records);
}

sonus_result* ctc_tokens_result(int n_samples, const std::vector<ctc_token>& tokens, float seconds_per_frame) {
  std::string text;
  std::vector<sonus_token> records;
  for (const auto& t : tokens) {
    text += t.text;
    sonus_token tok;
    tok.text = t.text;
    tok.t0 = static_cast<int64_t>(static_cast<float>(t.first_frame) * seconds_per_frame * 100.0f);
    tok.t1 = static_cast<int64_t>(static_cast<float>(t.last_frame + 1) * seconds_per_frame * 100.0f);
    tok.p = t.p;
    records.push_back(std::move(tok));
  }
  const auto first = text.find_first_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  return result_text_segment(new sonus_result, n_samples, text.c_str(), records);
}

language_pair canary_languages(const sonus_session& session, const sonus_call& call) {
  language_pair pair;
  pair.source = source_language(session, call, "en");
  pair.target = session.target_language.empty() ? pair.source : session.target_language;
  return pair;
}

language_pair gemma4_languages(const sonus_session& session, const sonus_call& call) {
  language_pair pair;
  pair.source = source_language(session, call, "");
  if (!session.target_language.empty()) {
    pair.target = session.target_language;
  } else {
    pair.target = session.translate ? "en" : pair.source;
  }
  pair.text_path = session.translate || (!pair.target.empty() && pair.target != pair.source);
  return pair;
}

sonus_result* stream_text_result(const char* text, double start_s, double end_s) {
  sonus_segment seg;
  seg.text = text ? text : "";
  seg.t0 = static_cast<int64_t>(start_s * 100.0);
  seg.t1 = static_cast<int64_t>(end_s * 100.0);
  auto* result = new sonus_result;
  result->segments.push_back(std::move(seg));
  return result;
}

whisper_run_settings whisper_settings(const sonus_session& session, const sonus_call& call) {
  whisper_run_settings s;
  s.beam_search = session.beam_size > 1 || session.use_grammar;
  s.n_threads = session.n_threads;
  if (s.beam_search) {
    s.beam_size = session.beam_size < 2 ? 5 : session.beam_size;
  } else if (session.best_of > 1) {
    s.best_of = session.best_of;
  }
  if (call.language_given) {
    s.language = call.language;
  } else if (!session.language.empty()) {
    s.language = session.language;
  }
  s.translate = session.translate;
  s.suppress_non_speech = session.suppress_non_speech;
  s.keep_initial_prompt = session.keep_initial_prompt;
  s.suppress_pattern = session.suppress_pattern;
  s.entropy_threshold = session.entropy_threshold;
  s.logprob_threshold = session.logprob_threshold;
  s.no_speech_threshold = session.no_speech_threshold;
  s.temperature_step = session.temperature_step;
  if (session.use_grammar) {
    s.use_grammar = true;
    s.grammar_rules = &session.grammar_rules;
    s.grammar_start_rule = session.grammar_start_rule;
    s.grammar_penalty = session.grammar_penalty;
  }
  return s;
}

sonus_segment whisper_segment(std::string text, int64_t t0, int64_t t1, const std::vector<whisper_token>& tokens,
                              int eot_id) {
  std::vector<sonus_token> records;
  for (const auto& t : tokens) {
    if (t.id >= eot_id || t.text.empty()) continue;
    records.push_back({t.text, t.t0, t.t1, t.p, t.candidates});
  }
  sonus_segment seg;
  seg.text = std::move(text);
  seg.t0 = t0;
  seg.t1 = t1;
  seg.tokens = split_words(records);
  return seg;
}

}  // namespace sonus
