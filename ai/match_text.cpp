/*
 * Reduces a text to the characters that count when wording is compared, decoding one code point at
 * a time and leaving out the ones to ignore.
 */
#include "ai/match_text.h"

#include "text/utf8.h"

namespace quorle::ai {

namespace {

constexpr bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

constexpr bool is_dropped(char32_t c) {
  if (text::is_white_space(c) || is_ascii_punct(c)) return true;
  switch (c) {
    case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x3010: case 0x3011:  // 、。《》【】
    case 0x2018: case 0x2019: case 0x201C: case 0x201D:                            // curly quotes
    // Fullwidth ！（），：；？
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normalize_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    // Copies the source bytes instead of encoding the code point again, so kept characters stay
    // byte for byte: "A, b。" gives "Ab".
    if (!is_dropped(d.c)) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

}  // namespace quorle::ai
