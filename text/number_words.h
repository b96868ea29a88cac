#pragma once
// Number words and percent words written as digits for seven languages in
// Latin script: «twenty five» → 25, «cincuenta por ciento» → 50%,
// «zweiundzwanzig» → 22.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

enum class NumberLanguage { English, French, Spanish, German, Italian, Portuguese, Dutch };

std::optional<NumberLanguage> number_words_language_for(std::string_view code);
bool supports_number_words(std::string_view code);

// The digits that the words of `text` spell together (lower-cased and split
// at white space first), or nothing when they are not one number expression.
std::optional<std::string> words_to_number(std::string_view text, NumberLanguage language);
// Every number expression of the text replaced by its digits, single words included.
std::string replace_number_words(std::string_view text, NumberLanguage language);

// Digits kept as written (grouping commas dropped; in the six languages with
// a decimal comma, the comma is the decimal point), or the words converted.
std::optional<std::string> number_text_to_digits(std::string_view text, NumberLanguage language);
// A number followed by the code's percent phrase becomes «N%»; nothing when
// no percentage was produced.
std::optional<std::string> percent_words_to_symbol(std::string_view text, NumberLanguage language,
                                                   std::string_view code);
std::vector<Segment> transform_nums(std::vector<Segment> segments, NumberLanguage language, std::string_view code);
std::vector<Segment> transform_nums_for_language(std::vector<Segment> segments, std::string_view code);

}  // namespace quorle::text
