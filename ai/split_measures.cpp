/*
 * Measures subtitle text, breaks words into characters and rebuilds segments from words. Measuring
 * and breaking work on decoded code points, not bytes, so a Chinese character counts once.
 * word_text decides what a word shows, and the rebuilding, per-character and matching helpers
 * build on it. The matching pair differs: lines from a model are reduced to content characters,
 * while word texts are appended as they are. The functions share no state.
 */
#include "ai/split_measures.h"

#include <algorithm>

#include "text/segment_text.h"
#include "text/utf8.h"

namespace quorle::ai {

std::string word_text(const Word& w) {
  if (w.text) return *w.text;
  if (w.word) return *w.word;
  return {};
}

bool contains_cjk(std::string_view text) {
  for (char32_t c : text::decode(text))
    if (is_cjk_split_char(c)) return true;
  return false;
}

std::uint32_t line_length_units(std::string_view text) {
  auto chars = text::decode(text);
  // One CJK character switches the whole text to counting characters: "你好 world" is 7 units, Latin
  // letters included, while "hello world" is 2.
  if (std::any_of(chars.begin(), chars.end(), is_cjk_split_char))
    return static_cast<std::uint32_t>(std::count_if(chars.begin(), chars.end(), [](char32_t c) { return !text::is_white_space(c); }));
  std::uint32_t words = 0;
  bool in_word = false;
  for (char32_t c : chars) {
    bool gap = c == U'-' || text::is_white_space(c);
    // A word is counted where it begins, so a run of gaps adds nothing: "well-known - fact" gives
    // 3.
    if (!gap && !in_word) ++words;
    in_word = !gap;
  }
  return std::max<std::uint32_t>(words, 1);
}

bool is_content_char(char32_t c) {
  if (text::is_white_space(c) || text::is_ascii_punct(c)) return false;
  switch (c) {
    case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x3010: case 0x3011:
    case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF01: case 0xFF1F: case 0xFF08: case 0xFF09:
    case 0x00B7: case 0x2018: case 0x2019:
      return false;
    default:
      return true;
  }
}

std::string content_text(std::string_view text) {
  std::string out;
  // "Hello, world" becomes "Helloworld", so differences in spacing and common punctuation vanish.
  for (char32_t c : text::decode(text))
    if (is_content_char(c)) text::append_utf8(out, c);
  return out;
}

std::string words_text(const std::vector<Word>& words) {
  std::vector<WordTimestamp> items;
  items.reserve(words.size());
  for (const auto& w : words) {
    WordTimestamp t{word_text(w), w.start, w.end, std::nullopt};
    if (w.probability) t.confidence = static_cast<float>(*w.probability);
    items.push_back(std::move(t));
  }
  return text::segments_text(items);
}

Segment sentence_from_words(const std::vector<Word>& words, std::uint64_t id, std::optional<double> end) {
  Segment s;
  s.id = id;
  s.text = words_text(words);
  s.words = words;
  s.start = words.empty() ? 0 : words.front().start;
  // An `end` passed in wins even when there are no words; without it an empty run spans 0 to 0.
  s.end = end ? *end : (words.empty() ? 0 : words.back().end);
  return s;
}

namespace {
constexpr std::string_view kEnumComma = "\u3001";

// The comma takes three bytes in UTF-8; cutting by its full size never leaves half a character.
std::string without_trailing_commas(std::string t) {
  while (t.ends_with(kEnumComma)) t.resize(t.size() - kEnumComma.size());
  return t;
}
}  // namespace

Segment trim_trailing_enumeration_comma(Segment segment) {
  segment.text = without_trailing_commas(std::move(segment.text));
  if (!segment.words.empty()) {
    auto& last = segment.words.back();
    auto t = word_text(last);
    // The test reads the display text but the result goes to `word`, so a last word that is just 、
    // ends up with an empty `word`.
    if (t.ends_with(kEnumComma)) last.word = without_trailing_commas(std::move(t));
  }
  return segment;
}

std::vector<Word> split_word_into_chars(const Word& w) {
  auto chars = text::decode(word_text(w));
  if (chars.size() <= 1) return {w};
  const double n = static_cast<double>(chars.size());
  // A word that ends before it starts gets a span of 0: its characters all sit at w.start instead
  // of running backwards.
  const double d = std::max(w.end - w.start, 0.0);
  std::vector<Word> out;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    Word c = w;
    std::string one;
    text::append_utf8(one, chars[k]);
    c.text = one;
    c.word = one;
    // Both bounds are computed from w.start, not summed up, so neighbours meet exactly: four
    // characters over 1.0 to 2.0 put the second at 1.25 to 1.5.
    c.start = w.start + d * (static_cast<double>(k) / n);
    c.end = w.start + d * (static_cast<double>(k + 1) / n);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Word> expand_words_to_chars(const std::vector<Word>& words) {
  std::vector<Word> out;
  for (const auto& w : words)
    for (auto& c : split_word_into_chars(w)) out.push_back(std::move(c));
  return out;
}

std::vector<Word> collect_piece_words(const std::vector<Segment>& pieces) {
  std::vector<Word> out;
  for (const auto& p : pieces) out.insert(out.end(), p.words.begin(), p.words.end());
  return out;
}

std::vector<std::string_view> trim_ai_line_views(const std::vector<std::string>& lines) {
  // The views point into the strings of `lines`, which must outlive them unchanged; trim_ai_lines
  // makes copies instead.
  std::vector<std::string_view> out;
  for (const auto& l : lines)
    if (auto t = text::trim(l); !t.empty()) out.push_back(t);
  return out;
}

std::vector<std::string> trim_ai_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto v : trim_ai_line_views(lines)) out.emplace_back(v);
  return out;
}

std::string append_lines_for_match(const std::vector<std::string>& lines, std::string text) {
  for (const auto& l : lines) text += content_text(l);
  return text;
}

std::string append_word_texts(const std::vector<Word>& words, std::string text) {
  for (const auto& w : words) text += word_text(w);
  return text;
}

}  // namespace quorle::ai
