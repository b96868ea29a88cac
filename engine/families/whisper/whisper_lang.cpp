// Languages by code and number, spoken-language detection from one encoder window and one
// decoder step, and the prompt tokenizer.

#include <algorithm>
#include <cmath>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// The character classes of the word pattern, ASCII only.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes of 0x80 and above land here, so the UTF-8 letters outside ASCII group with punctuation:
// "né" splits into "n" and the two bytes of "é".
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

// Length of the pattern's match at i (every position starts one), alternatives in order:
// 's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
size_t match_at(const std::string& s, size_t i) {
  const size_t n = s.size();
  // Only lowercase endings match, and nothing checks what follows them: "'sun" gives "'s" and then
  // "un". An apostrophe without such an ending falls through to the is_other run.
  if (s[i] == '\'') {
    for (const char* c : {"s", "t", "re", "ve", "m", "ll", "d"}) {
      const size_t len = std::char_traits<char>::length(c);
      // i + 1 is at most s.size(), a position compare accepts; a tail that is too short just
      // compares unequal.
      if (s.compare(i + 1, len, c) == 0) return 1 + len;
    }
  }
  for (auto cls : {is_alpha, is_digit, is_other}) {
    size_t j = i;
    // The leading space is taken only when the next byte is of the class, so " 42nd" yields " 42"
    // and then "nd".
    if (s[j] == ' ' && j + 1 < n && cls(static_cast<unsigned char>(s[j + 1]))) ++j;
    if (!cls(static_cast<unsigned char>(s[j]))) continue;
    while (j < n && cls(static_cast<unsigned char>(s[j]))) ++j;
    return j - i;
  }
  // Only whitespace that no class could absorb gets here. In "a   b" the three spaces give a match
  // of 2, and the next match is " b".
  size_t j = i;
  while (j < n && is_space(static_cast<unsigned char>(s[j]))) ++j;
  // a run of spaces before a word leaves its last space to the word
  if (j < n && j - i > 1) return j - i - 1;
  return j - i;
}

}  // namespace

std::vector<std::string> whisper_split_words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size();) {
    // A match is at least one byte long, so the loop ends, and the pieces joined in order give the
    // text back.
    const size_t len = match_at(text, i);
    words.push_back(text.substr(i, len));
    i += len;
  }
  return words;
}

int whisper_lang_id(const char* lang) {
  if (lang) {
    const auto& table = sonus::whisper_languages();
    auto it = table.find(lang);
    // A code is looked up directly; a full name needs the scan below. Both comparisons are
    // case-sensitive.
    if (it != table.end()) return it->second.id;
    for (const auto& [code, entry] : table)
      if (entry.name == lang) return entry.id;
  }
  sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unknown language '%s'\n", "whisper_lang_id", lang ? lang : "(null)");
  return -1;
}

const char* whisper_lang_str(int id) {
  for (const auto& [code, entry] : sonus::whisper_languages())
    if (entry.id == id) return code.c_str();
  sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unknown language id %d\n", "whisper_lang_str", id);
  return nullptr;
}

int whisper_lang_auto_detect_with_state(whisper_context* ctx, whisper_state* state, int offset_ms, int n_threads,
                                        float* lang_probs) {
  const char* const fn = "whisper_lang_auto_detect_with_state";
  if (!ctx || !state) return -1;
  // A mel frame covers 10 ms (160 samples at 16 kHz), and the division truncates: 1239 ms is frame
  // 123.
  const int seek = offset_ms / 10;
  if (seek < 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: offset %dms is before the start of the audio\n", fn, offset_ms);
    return -1;
  }
  // The limit is the audio's own frame count, without the padding. A state with no spectrogram yet
  // has 0 frames, so an offset of 0 also ends here.
  if (seek >= state->mel.n_len_org) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: offset %dms is past the end of the audio (%dms)\n", fn, offset_ms,
              state->mel.n_len_org * 10);
    return -2;
  }
  if (whisper_encode_with_state(ctx, state, seek, n_threads) != 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to encode\n", fn);
    return -6;
  }
  const whisper_token_id prompt[] = {ctx->vocab.sot};
  if (whisper_decode_with_state(ctx, state, prompt, 1, 0, n_threads) != 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to decode\n", fn);
    return -7;
  }
  auto& by_id = state->decoders[0].logits_by_id;
  by_id.clear();
  const int n_vocab = ctx->vocab.n_vocab;
  for (const auto& [code, entry] : sonus::whisper_languages()) {
    // Language tokens follow sot in id order: with sot at 50257, language 2 reads logit 50260.
    const int token = ctx->vocab.sot + 1 + entry.id;
    // a language whose token lies past the vocabulary has no logit: it cannot be chosen
    const double logit = token < n_vocab ? static_cast<double>(state->logits[token]) : -INFINITY;
    by_id.emplace_back(logit, entry.id);
  }
  // Equal logits keep the table's iteration order, which settles ties.
  std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Subtracting the maximum keeps the exponents at or below 0, so exp cannot overflow. Logits 12
  // and 10 become 1 and 0.135, then 0.881 and 0.119 after the division by their sum.
  const double max = by_id.front().first;
  double sum = 0.0;
  for (auto& [logit, id] : by_id) {
    logit = std::exp(logit - max);
    sum += logit;
  }
  for (auto& [p, id] : by_id) p /= sum;
  // The array is indexed by language id, not by rank, so it must reach the highest id in the
  // table.
  if (lang_probs)
    for (const auto& [p, id] : by_id) lang_probs[id] = static_cast<float>(p);
  return by_id.front().second;
}

int whisper_tokenize(whisper_context* ctx, const char* text, whisper_token_id* tokens, int n_max) {
  if (!ctx || !text) return 0;
  const auto& vocab = ctx->vocab.token_to_id;
  std::vector<whisper_token_id> ids;
  for (const std::string& word : whisper_split_words(text)) {
    size_t i = 0;
    while (i < word.size()) {
      bool found = false;
      // Greedy longest match: the whole rest of the word is tried first, then one byte less each
      // time. With " cat" and "s" in the vocabulary but not " cats", that word gives two ids.
      for (size_t j = word.size(); j > i; --j) {
        auto it = vocab.find(word.substr(i, j - i));
        if (it != vocab.end()) {
          ids.push_back(it->second);
          i = j;
          found = true;
          break;
        }
      }
      if (!found) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "unknown token\n");
        // A byte that starts no known token is dropped and the scan resumes after it, so the call
        // still succeeds without it.
        ++i;
      }
    }
  }
  const int n = static_cast<int>(ids.size());
  if (n > n_max) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: too many resulting tokens: %d (max %d)\n", "whisper_tokenize", n, n_max);
    // The negated count tells the caller the room needed; nothing has been written to tokens.
    return -n;
  }
  std::copy(ids.begin(), ids.end(), tokens);
  return n;
}
