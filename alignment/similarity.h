#pragma once
// How alike two match units are, from 0.0 to 1.0. The anchor search, the
// alignment and the scoring of sentence runs sum, average and compare these
// values, so they are exact rules, not a fuzzy measure.

#include <string_view>

namespace quorle::alignment {

// Symmetric in its two units. A unit that trims to nothing scores 0.0.
double text_similarity(std::string_view a, std::string_view b);

// 1.0 equal, 0.95 equal once katakana is folded to hiragana, 0.9 equal in
// lower case, else 0.0.
double char_similarity(char32_t x, char32_t y);

// The character of a unit that is alike only to itself among such units: one
// non-ASCII character, not white space, not katakana, that lower case leaves
// as it is (CJK, for one). Two such units score 1 when they are the same
// character and 0 otherwise. 0 for any other unit.
char32_t plain_char(std::string_view unit);

}  // namespace quorle::alignment
