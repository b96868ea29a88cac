#include "records/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "records/utf8.h"

namespace quorle::json {
namespace {

// Lays out the shortest digits the way the record texts expect, into `out`
// (at least 48 bytes); returns the length. `max_plain` and `min_plain` bound
// the decimal exponent kk (10^(kk-1) <= |v| < 10^kk) written without an
// exponent. No allocation: writers call this once per number.
template <class F>
std::size_t format_float(char* out, F v, int max_plain, int min_plain) {
  char* o = out;
  auto put = [&](std::string_view t) {
    std::memcpy(o, t.data(), t.size());
    o += t.size();
  };
  if (!std::isfinite(v)) {
    put("null");
    return 4;
  }
  if (v == 0) {
    put(std::signbit(v) ? "-0.0" : "0.0");
    return static_cast<std::size_t>(o - out);
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (sci.front() == '-') {
    *o++ = '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  char digits[24];
  int n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[n++] = c;
  int exp10 = 0;
  auto exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int k = exp10 - (n - 1);  // v = digits * 10^k
  const int kk = n + k;
  const std::string_view d(digits, static_cast<std::size_t>(n));
  if (k >= 0 && kk <= max_plain) {
    put(d);
    o = std::fill_n(o, k, '0');
    put(".0");
  } else if (kk > 0 && kk <= max_plain) {
    put(d.substr(0, kk));
    *o++ = '.';
    put(d.substr(kk));
  } else if (kk > min_plain && kk <= 0) {
    put("0.");
    o = std::fill_n(o, -kk, '0');
    put(d);
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(d.substr(1));
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

constexpr std::size_t kFloatText = 48;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the prefix of s[0, n) that a JSON string holds as is: up to
// the first '"', '\\' or control byte. `high` collects the bytes passed, so a
// caller can tell plain ASCII.
inline std::size_t plain_run(const char* s, std::size_t n, unsigned& high) {
  std::size_t i = 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    high |= c;
  }
  return i;
}

}  // namespace

std::string format_f64(double v) {
  char buf[kFloatText];
  return std::string(buf, format_float(buf, v, 16, -5));
}
std::string format_f32(float v) {
  char buf[kFloatText];
  return std::string(buf, format_float(buf, v, 13, -6));
}

std::string ReadError::text() const {
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError custom_error(std::string message) { return ReadError{std::move(message)}; }

std::string quoted_found(std::string_view s) { return "string " + debug_quoted(s); }

std::string debug_quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          unsigned char cp = static_cast<unsigned char>(s[++i]);
          out += "\\u{";
          out.push_back(hex[cp >> 4]);
          out.push_back(hex[cp & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case Json::value_t::string: return quoted_found(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit";
  }
}

ReadError invalid_type(const Json& found, std::string_view expected) {
  return custom_error("invalid type: " + found_text(found) + ", expected " + std::string(expected));
}

std::string Number::found() const {
  switch (kind) {
    case U64: return "integer `" + std::to_string(u) + "`";
    case I64: return "integer `" + std::to_string(i) + "`";
    default: return "floating point `" + format_f64(f) + "`";
  }
}

// ---- TextReader --------------------------------------------------------------

namespace {
ReadError at(std::string_view s, std::size_t i, const char* message) {
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k)
    if (s[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return ReadError{message, true, line, i - line_start};
}
}  // namespace

void TextReader::fail_at_index(const char* message) const { throw at(s_, i_, message); }

void TextReader::fail_at_peek(const char* message) const {
  throw at(s_, std::min(i_ + 1, s_.size()), message);
}

void TextReader::position(ReadError& e) const {
  if (e.positioned) return;
  ReadError p = at(s_, i_, "");
  e.positioned = true;
  e.line = p.line;
  e.column = p.column;
}

char TextReader::peek_value() {
  auto c = skip_ws();
  if (!c) fail_at_peek("EOF while parsing a value");
  return *c;
}

std::string TextReader::parse_string() {
  std::string out;
  unsigned high = 0;  // most record texts are ASCII: they need no UTF-8 check
  for (;;) {
    const std::size_t run = plain_run(s_.data() + i_, s_.size() - i_, high);
    out.append(s_.data() + i_, run);
    i_ += run;
    if (i_ == s_.size()) fail_at_index("EOF while parsing a string");
    char c = s_[i_++];
    if (c == '"') {
      if ((high & 0x80) && !utf8::is_valid(out)) fail_at_index("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      high |= 0x80;  // an escape may have added any code point
      parse_escape(out);
    } else {
      fail_at_index("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

std::uint32_t TextReader::hex4() {
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    fail_at_index("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_++];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) fail_at_index("invalid escape");
    n = n * 16 + d;
  }
  return n;
}

void TextReader::parse_escape(std::string& out) {
  if (i_ == s_.size()) fail_at_index("EOF while parsing a string");
  char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail_at_index("invalid escape");
  }
  std::uint32_t n = hex4();
  if (n >= 0xDC00 && n <= 0xDFFF) fail_at_index("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    utf8::append(out, n);
    return;
  }
  for (char want : {'\\', 'u'}) {
    if (i_ == s_.size()) fail_at_index("EOF while parsing a string");
    if (s_[i_++] != want) fail_at_index("unexpected end of hex escape");
  }
  std::uint32_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_at_index("lone leading surrogate in hex escape");
  utf8::append(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

Number TextReader::parse_number() {
  const std::size_t start = i_;
  const bool negative = s_[i_] == '-';
  if (negative) ++i_;
  if (i_ == s_.size()) fail_at_index("EOF while parsing a value");
  // The digits are gathered while scanning: `mantissa` is exact while `sig`
  // (digits after the leading zeros) is at most 19.
  std::uint64_t mantissa = 0;
  std::int64_t sig = 0;
  std::int64_t exp10 = 0;
  auto digits = [&](int step) {
    while (i_ < s_.size() && is_digit(s_[i_])) {
      const auto d = static_cast<std::uint64_t>(s_[i_++] - '0');
      sig += (mantissa | d) != 0;
      mantissa = mantissa * 10 + d;
      exp10 += step;
    }
  };
  char c = s_[i_++];
  if (c == '0') {
    if (i_ < s_.size() && is_digit(s_[i_])) fail_at_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    mantissa = static_cast<std::uint64_t>(c - '0');
    sig = 1;
    digits(0);
  } else {
    fail_at_index("invalid number");
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (i_ == s_.size()) fail_at_peek("EOF while parsing a value");
    if (!is_digit(s_[i_])) fail_at_peek("invalid number");
    digits(-1);
    is_float = true;
  }
  std::size_t exp_start = 0;
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    const bool exp_negative = i_ < s_.size() && s_[i_] == '-';
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    exp_start = i_;
    if (i_ == s_.size()) fail_at_index("EOF while parsing a value");
    if (!is_digit(s_[i_++])) fail_at_index("invalid number");
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    is_float = true;
    int e = 0;
    for (std::size_t k = exp_start; k < i_ && e < 1000; ++k) e = e * 10 + (s_[k] - '0');
    exp10 += exp_negative ? -e : e;
  }

  Number n;
  const char* digits_start = s_.data() + start + (negative ? 1 : 0);
  if (!is_float) {
    std::uint64_t mag = mantissa;
    if (sig <= 19 || std::from_chars(digits_start, s_.data() + int_end, mag).ec == std::errc()) {
      if (!negative) {
        n.kind = Number::U64;
        n.u = mag;
      } else if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        n.kind = Number::I64;
        n.i = static_cast<std::int64_t>(0 - mag);
      } else {
        n.kind = Number::F64;
        n.f = -static_cast<double>(mag);
      }
      return n;
    }
  }
  n.kind = Number::F64;
  // A short decimal whose digits fit 2^53 (10^15 < 2^53) and whose power of
  // ten is exact in a double: one division or multiplication rounds correctly.
  if (sig <= 15 && exp10 >= -22 && exp10 <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double m = static_cast<double>(mantissa);
    n.f = exp10 < 0 ? m / kPow10[-exp10] : m * kPow10[exp10];
    if (negative) n.f = -n.f;
    return n;
  }
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    long long text_exp = 0;
    if (exp_start) {
      const bool exp_negative = s_[exp_start - 1] == '-';
      for (std::size_t k = exp_start; k < i_ && text_exp < 100000; ++k) text_exp = text_exp * 10 + (s_[k] - '0');
      if (exp_negative) text_exp = -text_exp;
    }
    const char* p = digits_start;
    long long magnitude;
    while (p < s_.data() + int_end && *p == '0') ++p;
    if (p < s_.data() + int_end) {
      magnitude = text_exp + (s_.data() + int_end - p);
    } else {
      const char* q = s_.data() + int_end + 1;
      long long zeros = 0;
      while (q < s_.data() + i_ && *q == '0') ++q, ++zeros;
      magnitude = text_exp - zeros;
    }
    if (magnitude > 0) fail_at_index("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

void TextReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ == s_.size()) fail_at_index("EOF while parsing a value");
    if (s_[i_++] != want) fail_at_index("expected ident");
  }
}

bool TextReader::take_null() {
  if (skip_ws() != 'n') return false;
  ++i_;
  parse_ident("ull");
  return true;
}

void TextReader::invalid_type(std::string_view expected) {
  std::string found;
  char c = skip_ws().value_or('\0');
  switch (c) {
    case 'n': ++i_; parse_ident("ull"); found = "null"; break;
    case 't': ++i_; parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': ++i_; parse_ident("alse"); found = "boolean `false`"; break;
    case '"': ++i_; found = quoted_found(parse_string()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        found = parse_number().found();
      } else {
        fail_at_peek("expected value");
      }
  }
  ReadError e = custom_error("invalid type: " + found + ", expected " + std::string(expected));
  position(e);
  throw e;
}

void TextReader::enter() {
  if (--depth_left_ == 0) fail_at_peek("recursion limit exceeded");
}

bool TextReader::next_item(bool& first, char close, const char* eof_message, const char* expected_message) {
  auto c = skip_ws();
  if (!c) fail_at_peek(eof_message);
  if (*c == close) return false;
  if (*c == ',' && !first) {
    ++i_;
    c = skip_ws();
  } else if (first) {
    first = false;
  } else {
    fail_at_peek(expected_message);
  }
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c == close) fail_at_peek("trailing comma");
  return true;
}

bool TextReader::next_key(bool& first, std::string& key) {
  if (!next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
  if (s_[i_] != '"') fail_at_peek("key must be a string");
  ++i_;
  key = parse_string();
  return true;
}

void TextReader::colon() {
  auto c = skip_ws();
  if (!c) fail_at_peek("EOF while parsing an object");
  if (*c != ':') fail_at_peek("expected `:`");
  ++i_;
}

bool TextReader::next_element(bool& first) {
  return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

void TextReader::end_object() {
  auto c = skip_ws();
  if (!c) fail_at_peek("EOF while parsing an object");
  if (*c == '}') {
    ++i_;
    return;
  }
  fail_at_peek(*c == ',' ? "trailing comma" : "trailing characters");
}

void TextReader::end_array() {
  auto c = skip_ws();
  if (!c) fail_at_peek("EOF while parsing a list");
  if (*c == ']') {
    ++i_;
    return;
  }
  if (*c == ',') {
    ++i_;
    fail_at_peek(skip_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  fail_at_peek("trailing characters");
}

void TextReader::end_object_quietly() {
  if (skip_ws() == '}') ++i_;
}

void TextReader::end_array_quietly() {
  auto c = skip_ws();
  if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    skip_ws();
  }
}

void TextReader::skip_value() {
  // Iterative, so a deeply nested value that is skipped cannot exhaust the stack.
  std::vector<char> open;
  std::vector<bool> first;
  std::string key;
  for (;;) {
    // One value at the current position.
    char c = peek_value();
    switch (c) {
      case 'n': ++i_; parse_ident("ull"); break;
      case 't': ++i_; parse_ident("rue"); break;
      case 'f': ++i_; parse_ident("alse"); break;
      case '"': ++i_; parse_string(); break;
      case '[':
      case '{':
        ++i_;
        open.push_back(c);
        first.push_back(true);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          parse_number();
        } else {
          fail_at_peek("expected value");
        }
    }
    // Close containers until one wants another value.
    for (;;) {
      if (open.empty()) return;
      bool f = first.back();
      bool more;
      if (open.back() == '[') {
        more = next_element(f);
      } else {
        more = next_key(f, key);
        if (more) colon();
      }
      first.back() = f;
      if (more) break;
      ++i_;  // the closing bracket
      open.pop_back();
      first.pop_back();
    }
  }
}

Json TextReader::parse_value() {
  char c = peek_value();
  switch (c) {
    case 'n': ++i_; parse_ident("ull"); return nullptr;
    case 't': ++i_; parse_ident("rue"); return true;
    case 'f': ++i_; parse_ident("alse"); return false;
    case '"': ++i_; return parse_string();
    case '[': {
      enter();
      ++i_;
      // Elements wait on a shared stack so the array is allocated once, at
      // its final size.
      const std::size_t mark = pending_.size();
      bool first = true;
      while (next_element(first)) pending_.push_back(parse_value());
      leave();
      end_array();
      Json arr = Json::array();
      auto& items = arr.get_ref<Json::array_t&>();
      items.reserve(pending_.size() - mark);
      for (std::size_t k = mark; k < pending_.size(); ++k) items.push_back(std::move(pending_[k]));
      pending_.resize(mark);
      return arr;
    }
    case '{': {
      enter();
      ++i_;
      Json obj = Json::object();
      auto& members = obj.get_ref<Json::object_t&>();
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        colon();
        Json v = parse_value();
        // A key given twice keeps its last value; the hint makes keys that
        // come in order (as written from a parsed value) cost no search.
        members.insert_or_assign(members.end(), std::move(key), std::move(v));
      }
      leave();
      end_object();
      return obj;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n = parse_number();
        switch (n.kind) {
          case Number::U64: return n.u;
          case Number::I64: return n.i;
          default: return n.f;
        }
      }
      fail_at_peek("expected value");
  }
}

void TextReader::end_input() {
  if (skip_ws()) fail_at_peek("trailing characters");
}

// ---- Writer ------------------------------------------------------------------

namespace {

// Writes v in the record float form when it is a whole number of thousandths
// (every rounded time is): then the shortest digits are those thousandths, and
// the general shortest-digits search can be skipped. Returns nullptr otherwise.
char* thousandths(char* o, double v) {
  const double m = std::nearbyint(v * 1000.0);
  // Below 2^39 thousandths a double is finer than 1e-6, so no shorter text
  // than the thousandths reads back to v.
  if (m == 0 || !(std::fabs(m) < 549755813888.0) || m / 1000.0 != v) return nullptr;
  auto n = static_cast<std::int64_t>(m);
  if (n < 0) {
    *o++ = '-';
    n = -n;
  }
  o = std::to_chars(o, o + 24, n / 1000).ptr;
  *o++ = '.';
  int frac = static_cast<int>(n % 1000);
  *o++ = static_cast<char>('0' + frac / 100);
  frac %= 100;
  if (frac != 0) {
    *o++ = static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) *o++ = static_cast<char>('0' + frac % 10);
  }
  return o;
}

}  // namespace

void Writer::reserve(std::size_t bytes) { out_.reserve(out_.size() + staged_ + bytes); }

std::string Writer::take() {
  flush();
  return std::move(out_);
}

void Writer::newline_indent() {
  put('\n');
  for (int d = 0; d < depth_; ++d) put("  ");
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) put(',');
    if (pretty_) newline_indent();
  }
  first_ = false;
}

void Writer::open(char bracket) {
  before_value();
  put(bracket);
  ++depth_;
  first_ = true;
}

void Writer::close(char bracket) {
  --depth_;
  if (!first_ && pretty_) newline_indent();
  put(bracket);
  first_ = false;
}

void Writer::key(std::string_view k) {
  string(k);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
}

void Writer::null() {
  before_value();
  put("null");
}

void Writer::boolean(bool b) {
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
}

void Writer::integer(std::int64_t v) {
  before_value();
  char* p = room(24);
  staged_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - stage_);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char* p = room(24);
  staged_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - stage_);
}

void Writer::f64(double v) {
  before_value();
  char* p = room(kFloatText);
  char* end = thousandths(p, v);
  staged_ += end ? static_cast<std::size_t>(end - p) : format_float(p, v, 16, -5);
}

void Writer::f32(float v) {
  before_value();
  staged_ += format_float(room(kFloatText), v, 13, -6);
}

void Writer::string(std::string_view s) {
  // A strict reader refuses the whole text for one broken character (a token
  // that ends inside a character, a file name in another encoding): each
  // broken piece is written as U+FFFD instead.
  std::string mended;
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      !utf8::is_valid(s)) {
    mended = utf8::lossy(s);
    s = mended;
  }
  before_value();
  static const char* hex = "0123456789abcdef";
  put('"');
  unsigned high = 0;
  while (!s.empty()) {
    // The run that needs no escape, in stage-sized copies.
    std::string_view plain = s.substr(0, plain_run(s.data(), s.size(), high));
    s.remove_prefix(plain.size());
    while (!plain.empty()) {
      const std::size_t n = std::min(plain.size(), kStage);
      std::memcpy(room(n), plain.data(), n);
      staged_ += n;
      plain.remove_prefix(n);
    }
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    char* p = room(6);
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
    }
    staged_ = static_cast<std::size_t>(p - stage_);
  }
  put('"');
}

void Writer::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: boolean(v.get<bool>()); break;
    case Json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: f64(v.get<double>()); break;
    case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default: null();
  }
}

const Json& member(const Json& v, const char* key) {
  static const Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

Result<Json> parse(std::string_view text) {
  // Files a user saved from a Windows editor may begin with a byte-order mark.
  TextReader r(utf8::without_bom(text));
  try {
    Json v = r.parse_value();
    r.end_input();
    return v;
  } catch (const ReadError& e) {
    return fail(e.text());
  }
}

std::string dump(const Json& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace quorle::json
