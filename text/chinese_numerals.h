#pragma once
// Chinese numerals in transcript text written with digits: 二零二四 → 2024,
// 三点五 → 3.5, 三万五千 → 3.5万, while counting words and idioms (一个, 十分,
// 万一) stay as spoken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorle::text {

// The value of a digit character (零〇一…九 and their financial forms), -1 for others.
int digit_value(char32_t c);

// The 34 numeral characters; `with_point` adds 点.
bool is_numeral_char(char32_t c, bool with_point = true);
// ASCII digits and the Chinese digit characters (两 is not one).
bool is_digit_char(char32_t c);
// 〇零 → 0, 一壹 → 1, ... 九玖 → 9; any other character maps to itself.
char32_t cn_digits_to_ascii(char32_t c);
// 0 → 零, 1 → 一, ... 9 → 九 on every character.
std::string ascii_digits_to_chinese(std::string_view s);
// Whitespace dropped, every other character through `cn_digits_to_ascii`.
std::string fraction_digits_to_ascii(std::string_view s);
// Whether the text holds a numeral character (点 included).
bool contains_numeral_char(std::string_view s);

// Reads a run of Chinese numeral characters with the ten-thousand method
// (万 10^4, 亿 10^8, 兆 10^12). 两 reads as 二 and whitespace is ignored.
// Nothing when the run is not a well-formed numeral or leaves the signed
// 64-bit range.
std::optional<std::int64_t> read_chinese_numeral(std::string_view run);

// The digit form of one numeral run: 二零二四 → 2024, 十二 → 12, 三点五 → 3.5,
// 三万五千 → 3.5万, 一亿二千万 → 1.2亿. A run that cannot be read comes back as
// its working text.
std::string chinese_numeral_value(std::string_view run);

// Whether a numeral run stays as written, judged by the characters around it.
bool keep_numeral_run(std::string_view run, std::optional<char32_t> next, std::optional<char32_t> prev);

// All numerals of a text written with digits.
std::string convert_chinese_numbers(std::string_view text);

}  // namespace quorle::text
