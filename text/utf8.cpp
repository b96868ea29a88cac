#include "text/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorle::text {

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  const Decoded bad{static_cast<char32_t>(0xDC00 + b0), 1};
  std::size_t len;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (pos + len > s.size()) return bad;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return bad;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
  return {c, len};
}

DecodedBefore decode_before(std::string_view s, std::size_t pos) {
  // Walk back over at most three continuation bytes and check that the
  // sequence found really ends at pos; otherwise the byte stands alone.
  std::size_t start = pos - 1;
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  while (start < pos - 1) {
    auto d = decode_at(s, start);
    if (start + d.len == pos) return {d.c, start};
    ++start;
  }
  return {decode_at(s, pos - 1).c, pos - 1};
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    out.push_back(d.c);
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c >= 0xDC80 && c <= 0xDCFF) {
    out.push_back(static_cast<char>(c - 0xDC00));  // a malformed byte, given back as read
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_number(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_number(c); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode_at(s, i);
    if (!is_white_space(d.c)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto d = decode_before(s, end);
    if (!is_white_space(d.c)) break;
    end = d.start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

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
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string single_spaced(std::string_view s) {
  std::string out;
  for (std::string_view run : split_white_space(s)) {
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
    pos = d.start;
  }
  return std::nullopt;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quorle::text
