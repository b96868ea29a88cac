#pragma once
// UTF-8 decoding, encoding and the Unicode White_Space table, shared by every
// layer. Positions are byte offsets; counts say code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorle::utf8 {

// One decoded character and the number of bytes it took. A byte that does not
// begin a valid sequence decodes alone to U+DC00 + byte, which `append`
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
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view s);

bool is_valid(std::string_view s);
// `s` with every invalid sequence replaced by U+FFFD: one for the longest
// start of a well-formed sequence, so a cut-off character becomes one.
std::string lossy(std::string_view s);
// Whether `pos` is the end of the text or does not fall inside a character.
bool is_boundary(std::string_view s, std::size_t pos);

std::size_t count_code_points(std::string_view s);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without White_Space at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// `s` with the ASCII letters lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// `s` without the UTF-8 byte-order mark that Windows editors put before a
// file's first character.
constexpr std::string_view without_bom(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

}  // namespace quorle::utf8
