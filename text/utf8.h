#pragma once
// Code-point level helpers for UTF-8 text. Every routine of the text passes
// counts and tests characters as code points, never bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::text {

// One decoded character and the number of bytes it took. A byte that does not
// begin a valid sequence decodes alone to U+DC00 + byte, which `append_utf8`
// writes back as that byte, so malformed input passes through unchanged.
struct Decoded {
  char32_t c;
  std::size_t len;
};
Decoded decode_at(std::string_view s, std::size_t pos);
// The character that ends right before `pos` and where it starts.
struct DecodedBefore {
  char32_t c;
  std::size_t start;
};
DecodedBefore decode_before(std::string_view s, std::size_t pos);

std::u32string decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view s);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
// A Unicode decimal digit (general category Nd), what a pattern's digit class admits.
bool is_decimal_digit(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// A number of any script: general category Nd, Nl or No.
bool is_number(char32_t c);
// A letter or number of any script: Alphabetic, or a number category.
bool is_alphanumeric(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The text with every White_Space character left out.
std::string strip_whitespace_chars(std::string_view s);
// The runs of text between White_Space characters, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view s);
// Those runs joined by single spaces: no white space at the ends, one between.
std::string single_spaced(std::string_view s);

// First / last character that is not white space.
std::optional<char32_t> first_non_space(std::string_view s);
std::optional<char32_t> last_non_space(std::string_view s);
// Nearest character before byte offset `pos` that is not white space.
std::optional<char32_t> non_space_before(std::string_view s, std::size_t pos);

std::size_t count_code_points(std::string_view s);

// Unicode lower case of the whole text (full mapping, root locale).
std::string to_lower(std::string_view s);

}  // namespace quorle::text
