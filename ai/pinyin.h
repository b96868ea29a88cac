#pragma once
// Mandarin readings of Chinese characters, from a table built with the
// program. Readings are lower-case ASCII with v for ü and a tone digit
// (1-4, 5 for the neutral tone), listed by syllable then tone; callers take
// the first, so a heteronym always reads the same way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::ai {

// Every reading of `c`, in the table's order; empty when it has none.
std::vector<std::string_view> pinyin_readings(char32_t c);
std::optional<std::string_view> first_pinyin(char32_t c);

// A character in U+4E00-U+9FFF or U+3400-U+4DBF.
bool contains_chinese_char(std::string_view text);

// One syllable per character: the first reading, or the character itself
// when it has none; white space gives nothing.
std::vector<std::string> pinyin_syllables(std::string_view text);

// The first letter of each character's first reading, and ASCII letters
// lower-cased; everything else is dropped.
std::string pinyin_first_letters(std::string_view text);

}  // namespace quorle::ai
