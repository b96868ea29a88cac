/*
 * Parses and formats the small pieces of text that media code exchanges with ffmpeg and shows to
 * users. Numbers go through from_chars and to_chars, which ignore the locale, so the decimal point
 * is a dot everywhere. The functions share no state, and the parsers take the whole text or refuse
 * it.
 */
#include "media/text_util.h"

#include <charconv>
#include <cstdio>

#include "platform/process.h"
#include "records/utf8.h"

namespace quorle::media {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive it; all white space gives an empty
// view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

Result<double> parse_float(std::string_view s) {
  if (s.empty()) return fail("cannot parse float from empty string");
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  // from_chars takes no "+", and "-+1" must stay invalid.
  if (body.empty() || body.front() == '+' || (body.front() == '-' && s.front() == '+')) {
    // Refuses "+", "++1" and "+-1"; "-+1" gets past this test and is refused by from_chars.
    return fail("invalid float literal");
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The end check refuses trailing text such as "1.5s", and a number too large for a double, such
  // as "1e999", fails through ec.
  if (ec != std::errc() || end != body.data() + body.size()) return fail("invalid float literal");
  // from_chars also takes "nan(...)" payloads, which are not float literals here.
  if (body.find('(') != std::string_view::npos) return fail("invalid float literal");
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A digit must come first, which refuses "-1", "++1" and a lone "+".
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string shortest(double v) {
  // Enough for any finite double without an exponent: the largest has 309 digits, and the smallest
  // need a little over 320 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string fixed2(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars
  // they would pass the test for control characters below 0x20.
  for (unsigned char c : p.string()) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string lower_extension(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // "a.tar.GZ" gives "gz", while ".mp4" counts as a name without an extension.
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return "";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code form does not throw, so a missing file gives 0 just as an empty one does.
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace quorle::media
