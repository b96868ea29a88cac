/*
 * Classifies code points with ICU and cuts UTF-8 text at white space, moving by each decoded
 * character's length so cuts fall between characters. Splitting returns views into the caller's
 * text, which must outlive them; the joining and stripping routines return their own strings.
 */
#include "text/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorle::text {

bool is_decimal_digit(char32_t c) {
  // ASCII skips the ICU lookup. Beyond it, '٣' (Nd) passes but '½' (No) does not, though is_number
  // takes both.
  if (c < 0x80) return is_ascii_digit(c);
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_number(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_number(c); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode_at(s, i);
    if (is_white_space(d.c)) {
      i += d.len;
      continue;
    }
    std::size_t j = i;
    while (j < s.size()) {
      auto e = decode_at(s, j);
      if (is_white_space(e.c)) break;
      j += e.len;
    }
    // Never empty, since the character at i is not white space: "a  b" gives [0,1) and [3,4).
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string single_spaced(std::string_view s) {
  std::string out;
  for (std::string_view run : split_white_space(s)) {
    // Runs are never empty, so out is empty only before the first one.
    if (!out.empty()) out += ' ';
    out.append(run);
  }
  return out;
}

std::string strip_whitespace_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (!is_white_space(d.c)) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::optional<char32_t> first_non_space(std::string_view s) {
  auto t = trim_start(s);
  if (t.empty()) return std::nullopt;
  return decode_at(t, 0).c;
}

std::optional<char32_t> last_non_space(std::string_view s) { return non_space_before(s, s.size()); }

std::optional<char32_t> non_space_before(std::string_view s, std::size_t pos) {
  while (pos > 0) {
    auto d = decode_before(s, pos);
    if (!is_white_space(d.c)) return d.c;
    // For "a  " and pos 3, this steps to 2, then 1, and 'a' is returned.
    pos = d.start;
  }
  return std::nullopt;
}

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps 'I' → 'i' even on a Turkish system. Byte lengths can change ('İ' grows
  // from 2 to 3), so offsets into s don't carry over.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quorle::text
