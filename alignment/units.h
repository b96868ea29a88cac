#pragma once
// Manuscript sentences and match units: the pieces every comparison between
// the editor's script and a transcript works on, and the clean-up before it.
// Pure functions of their arguments.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::alignment {

// A match unit is a run of ASCII letters, a run of 0-9 "." "%", or one other
// character. Lists of them are the currency of the whole matching.
using Units = std::vector<std::string>;

struct ManuscriptSentence {
  std::string text;     // the clause as shown: break characters off, trimmed
  std::string compact;  // numerals converted, match characters only
  Units units;          // numerals converted, from the untrimmed clause
  Units raw_units;      // `text` as written, no numeral conversion
  bool operator==(const ManuscriptSentence&) const = default;
};

// Clauses end at line feeds and at the comma, stop, colon, semicolon and
// question/exclamation marks (ASCII, full width, ideographic, half width).
std::vector<ManuscriptSentence> split_manuscript_sentences(std::string_view manuscript);

Units split_match_units(std::string_view text);

// Letters and digits of any script (Alphabetic, Nd, Nl, No) plus "%" and ".".
std::string keep_match_chars(std::string_view text);
// The same, and also the space U+0020 and "-".
std::string keep_match_chars_and_spaces(std::string_view text);

// Each Chinese digit with its multiplier as digits (三万 30000, 二十五 25,
// 三点五 3.5); no larger numbers are composed (一百二十三 10023).
std::string convert_chinese_numerals(std::string_view text);
// A word's numerals for matching: as above, and a lone digit 三 becomes 3.
std::string normalize_numerals_for_matching(std::string_view word);

std::vector<std::string> compact_word_texts(const std::vector<WordTimestamp>& words);
std::vector<Units> units_of_texts(const std::vector<std::string>& texts);
std::vector<Units> units_of_segment_texts(const std::vector<Segment>& segments);

// The value of a Chinese digit of the matching tables (零 to 九 and the
// financial forms, not 两), -1 for any other character.
int chinese_digit(char32_t c);

// The transcript side of one matching run: every word of every segment in
// order, where each segment's words begin, and each word's match units.
struct TranscriptWords {
  std::vector<const WordTimestamp*> words;          // into the caller's segments
  std::vector<std::size_t> segment_word_offsets;    // one per segment
  std::vector<Units> word_units;                    // one per word
};
TranscriptWords collect_transcript_words(const std::vector<Segment>& segments);

}  // namespace quorle::alignment
