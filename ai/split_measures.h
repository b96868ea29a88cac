#pragma once
// The one way the line-splitting code measures and rebuilds subtitle text:
// display text of a word, line length in units, the characters that count when
// a model's lines are compared with words, and segments rebuilt from words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/subtitle.h"

namespace quorle::ai {

using Word = WordLevel7;
using Segment = SubtitleSegment7;

// `text` when present (even empty), else `word`, else "".
std::string word_text(const Word& w);

// Kana, CJK ideographs, CJK punctuation and full-width forms.
constexpr bool is_cjk_split_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}
bool contains_cjk(std::string_view text);

// CJK text: characters that are not white space; other text: words, a hyphen
// splitting like a space; never less than 1.
std::uint32_t line_length_units(std::string_view text);

// White space and the common ASCII/CJK punctuation do not count; curly double
// quotes, corner brackets, ellipsis and dashes do.
bool is_content_char(char32_t c);
std::string content_text(std::string_view text);

// Display text of a run of words, spaced the way segment text is.
std::string words_text(const std::vector<Word>& words);

// A segment made of a run of words; without `end` it ends with its last word.
Segment sentence_from_words(const std::vector<Word>& words, std::uint64_t id, std::optional<double> end);

// Drops trailing 、 from the text and from the last word's `word`; the last
// word's `text` stays as the recogniser gave it.
Segment trim_trailing_enumeration_comma(Segment segment);

// A word of two or more characters as one word per character, its span
// shared out evenly; any other word copied.
std::vector<Word> split_word_into_chars(const Word& w);
std::vector<Word> expand_words_to_chars(const std::vector<Word>& words);

// Copies of the words of each piece, piece after piece.
std::vector<Word> collect_piece_words(const std::vector<Segment>& pieces);

// Lines trimmed of white space, empty ones dropped.
std::vector<std::string> trim_ai_lines(const std::vector<std::string>& lines);
std::vector<std::string_view> trim_ai_line_views(const std::vector<std::string>& lines);
// `text` extended by the content characters of each line / the display text of each word.
std::string append_lines_for_match(const std::vector<std::string>& lines, std::string text);
std::string append_word_texts(const std::vector<Word>& words, std::string text);

}  // namespace quorle::ai
