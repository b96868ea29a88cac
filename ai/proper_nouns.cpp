/*
 * Picks the subtitle lines worth sending and packs them into batches. Every scan decodes UTF-8
 * character by character but records byte offsets. The word extraction is used twice, to decide
 * whether a line qualifies and to weigh it for its batch, so a change to what counts as a word
 * shifts both.
 */
#include "ai/proper_nouns.h"

#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

namespace {

constexpr bool continues_word(char32_t c) {
  return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == U'\'' || c == U'-' || c == U'.' || c == U'_';
}

// Only ideographs count: kana, hangul and CJK punctuation do not make a line Chinese.
constexpr bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool has_cjk_ideograph(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = text::decode_at(s, pos);
    if (is_cjk_ideograph(d.c)) return true;
    pos += d.len;
  }
  return false;
}

}  // namespace

std::vector<EnglishWord> extract_english_words(std::string_view s) {
  std::vector<EnglishWord> out;
  bool in_word = false;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = text::decode_at(s, pos);
    // The word ends before the current character: "用GPT-4o吧" gives "GPT-4o" at 3 to 9.
    if (in_word && !continues_word(d.c)) {
      out.push_back({std::string(s.substr(start, pos - start)), start, pos});
      in_word = false;
    } else if (!in_word && text::is_ascii_letter(d.c)) {
      in_word = true;
      start = pos;
    }
    pos += d.len;
  }
  // A word that runs to the end of the line meets no closing character.
  if (in_word) out.push_back({std::string(s.substr(start)), start, s.size()});
  return out;
}

std::vector<ProperNounCandidate> collect_proper_noun_candidates(const std::vector<SubtitleSegment6>& segments) {
  std::vector<ProperNounCandidate> out;
  const std::size_t n = segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& t = segments[i].text;
    if (extract_english_words(t).empty() || !has_cjk_ideograph(t)) continue;
    ProperNounCandidate c;
    for (std::size_t k = i >= 2 ? i - 2 : 0; k < i; ++k) c.top_context.push_back(segments[k].text);
    c.target_text = t;
    for (std::size_t k = i + 1; k < n && k <= i + 2; ++k) c.bottom_context.push_back(segments[k].text);
    c.index = i;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProperNounBatch> batch_proper_noun_candidates(const std::vector<ProperNounCandidate>& candidates) {
  std::vector<ProperNounBatch> out;
  ProperNounBatch current;
  for (const auto& c : candidates) {
    const std::uint64_t weight = std::max<std::uint64_t>(1, extract_english_words(c.target_text).size());
    // Weights 4, 5 and 3 give a batch of 9, then a new one with 3, as 12 would pass ten. The
    // emptiness test keeps a heavy first candidate from pushing an empty batch.
    if (!current.candidates.empty() && current.word_count + weight > kProperNounBatchWords) {
      out.push_back(std::move(current));
      // Moving leaves word_count as it was, so the reset is needed for the next sum.
      current = {};
    }
    current.candidates.push_back(c);
    current.word_count += weight;
  }
  if (!current.candidates.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace quorle::ai
