#pragma once
// Code-point level helpers for UTF-8 text, on the shared decoder of
// records/utf8.h. Every routine of the text passes counts and tests
// characters as code points, never bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/utf8.h"

namespace quorle::text {

using utf8::count_code_points;
using utf8::decode;
using utf8::decode_at;
using utf8::decode_before;
using utf8::Decoded;
using utf8::DecodedBefore;
using utf8::encode;
using utf8::is_white_space;
using utf8::trim;
using utf8::trim_end;
using utf8::trim_start;
inline void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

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

// Unicode lower case of the whole text (full mapping, root locale).
std::string to_lower(std::string_view s);

}  // namespace quorle::text
