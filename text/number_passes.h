#pragma once
// Number normalisation around the numeral conversion: dates written with
// digits, leftover runs of Chinese digits, and the word passes that join the
// words of one date or one number before converting each word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// Runs of two or more Chinese digit characters digit by digit (二〇二四 → 2024).
std::string convert_digit_runs(std::string_view text);
// Year–month(–day) and month–day phrases with digit fields: 二零二四年三月五日 →
// «2024 年 3 月 5 日».
std::string convert_chinese_dates(std::string_view text);

// Words that together spell one date become one word (at most ten words).
std::vector<WordTimestamp> merge_date_words(std::vector<WordTimestamp> words);
// A numeral word joins the digits, point, letters or percent sign that follow it.
std::vector<WordTimestamp> merge_number_words(std::vector<WordTimestamp> words);
// Consecutive numeric words become one converted word; others are converted alone.
std::vector<WordTimestamp> normalize_word_numbers(std::vector<WordTimestamp> words);

bool is_numeric_token(std::string_view text);
std::string convert_word_numbers(std::string_view word, std::optional<char32_t> next, std::string_view emitted);

// The Chinese number normalisation of one segment: its text, and its words
// when it has any, in the order the passes rely on.
Segment normalize_numbers_in_segments(Segment segment);

}  // namespace quorle::text
