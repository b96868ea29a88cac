/*
 * Decodes and encodes UTF-8 without ever failing: a malformed byte becomes a code point from a
 * reserved surrogate range and turns back into the same byte on encoding. decode_at holds the
 * validity rules, and the scanning functions advance by the length it returns, which is at least
 * 1, so they reach the end on any input. decode_before does the same job backwards for trim_end.
 */
#include "records/utf8.h"

namespace quorle::utf8 {

namespace {

// A malformed byte decodes to U+DC00 + byte; valid text never yields these.
constexpr char32_t kEscapedFirst = 0xDC80;
// Bytes below 0x80 are always valid alone, so the escapes cover just 0x80 to 0xFF.
constexpr char32_t kEscapedLast = 0xDCFF;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes one replacement character stands for at a broken sequence:
// the longest start of a well-formed sequence there (at least one byte).
std::size_t broken_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  std::size_t n = 1;
  while (n < len && i + n < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + n]);
    if (c < lo || c > hi) break;
    // The narrow range applies to the second byte alone. F0 9F 98 at the end of the text gives 3,
    // thus one replacement, while ED A0 80 gives 1 because A0 is above 9F.
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

bool is_escaped(char32_t c) { return c >= kEscapedFirst && c <= kEscapedLast; }

}  // namespace

// `pos` must be less than s.size(), as the first byte is read unchecked.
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
    if (!is_continuation(b)) return bad;
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone doesn't rule out everything: E0 80 AF decodes to 0x2F, which is below the
  // three-byte minimum 0x800 and so is overlong.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
  return {c, len};
}

// `pos` must be at least 1 and at most s.size().
DecodedBefore decode_before(std::string_view s, std::size_t pos) {
  // Walk back over at most three continuation bytes and check that the
  // sequence found really ends at pos; otherwise the byte stands alone.
  std::size_t start = pos - 1;
  for (int k = 0; k < 3 && start > 0 && is_continuation(static_cast<unsigned char>(s[start])); ++k) --start;
  // For C3 A9 80 with pos 3, the walk goes back to 0. The sequence there ends at 2 and A9 alone
  // also ends at 2, so the last byte is returned by itself as U+DC80.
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

// The escape test has to precede the three-byte branch, which would otherwise encode the escape as
// a surrogate.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (is_escaped(c)) {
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
  for (char32_t c : s) append(out, c);
  return out;
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (is_escaped(d.c)) return false;
    i += d.len;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (is_escaped(d.c)) {
      out += "\xEF\xBF\xBD";
      i += broken_length(s, i);
    } else {
      out.append(s, i, d.len);
      i += d.len;
    }
  }
  return out;
}

bool is_boundary(std::string_view s, std::size_t pos) {
  return pos == s.size() || (pos < s.size() && !is_continuation(static_cast<unsigned char>(s[pos])));
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // A malformed byte counts as one code point, which matches the length of decode(s).
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quorle::utf8
