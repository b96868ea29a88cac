#pragma once
// Strict JSON text reading and writing with exact error texts and positions.
//
// The parsed value type is nlohmann::json (objects keep their keys in ascending
// byte order); reading, writing and number forms are our own, because callers
// and peers depend on the exact messages and float texts.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/result.h"

namespace quorle::json {

using Json = nlohmann::json;

// Float forms: the shortest text that reads back to the same value, with ".0"
// on whole numbers and an exponent outside the plain range (f64: 1e-5 to
// below 1e16; f32: 1e-6 to below 1e13). Non-finite values give "null".
std::string format_f64(double v);
std::string format_f32(float v);

// A read failure. Errors raised while reading text get the position where the
// reader stopped; errors of reading a parsed value have none.
struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string text() const;
};

ReadError custom_error(std::string message);

// "invalid type: FOUND, expected EXPECTED" for a parsed value.
ReadError invalid_type(const Json& found, std::string_view expected);
// The FOUND text of a parsed value.
std::string found_text(const Json& v);
// A string as the found text shows it: double-quoted with escapes.
std::string quoted_found(std::string_view s);
// The text double-quoted with its quotes, backslashes and control characters
// escaped, as Rust's debug form writes a string.
std::string debug_quoted(std::string_view s);

// A JSON number as read from text: unsigned and negative integers that fit in
// 64 bits stay integers, everything else is a float.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string found() const;  // "integer `N`" or "floating point `X`"
};

// A pull reader over JSON text. Its steps mirror a recursive-descent record
// reader, so that every error is reported at the byte where reading stopped.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // Skips whitespace and returns the next byte without consuming it.
  std::optional<char> skip_ws() {  // inline: called before every token
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    if (i_ == s_.size()) return std::nullopt;
    return s_[i_];
  }
  // Skips whitespace; fails with "EOF while parsing a value" at the end.
  char peek_value();
  void eat() { ++i_; }
  std::size_t offset() const { return i_; }

  [[noreturn]] void fail_at_index(const char* message) const;  // position: last byte read
  [[noreturn]] void fail_at_peek(const char* message) const;   // position: the next byte
  void position(ReadError& e) const;                           // if e has none yet

  // Scalars; each consumes the value it reads.
  std::string parse_string();  // after the opening quote
  Number parse_number();       // at '-' or a digit
  void parse_ident(std::string_view rest);
  bool take_null();  // skips "null" if it comes next

  // Fails with "invalid type: FOUND, expected EXPECTED", consuming a scalar
  // first so the position lies after it (arrays and objects are not entered).
  [[noreturn]] void invalid_type(std::string_view expected);

  // Nesting: more than 127 open arrays and objects are refused.
  void enter();
  void leave() { ++depth_left_; }

  // Object and array walks; `first` is true before the first member.
  bool next_key(bool& first, std::string& key);
  void colon();
  bool next_element(bool& first);
  void end_object();
  void end_array();
  // After a record-level error: the end steps without their own errors.
  void end_object_quietly();
  void end_array_quietly();

  void skip_value();
  Json parse_value();
  void end_input();  // only whitespace may follow

 private:
  // Past the comma before the next member or element, at its first byte;
  // false at the closing bracket.
  bool next_item(bool& first, char close, const char* eof_message, const char* expected_message);

  void parse_escape(std::string& out);
  std::uint32_t hex4();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  std::vector<Json> pending_;  // elements of the arrays being parsed
};

enum class Style { Compact, Indented };

// A JSON text writer in the compact or the indented (two spaces) form.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : pretty_(style == Style::Indented) {}

  void begin_object() { open('{'); }
  void key(std::string_view k);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void value(const Json& v);

  void reserve(std::size_t bytes);  // room for an output of about this size
  std::string take();

 private:
  // Small pieces are gathered in a fixed stage and moved to the output in
  // large blocks, so each piece costs a bounds check and a copy, not a call.
  static constexpr std::size_t kStage = 4096;
  char* room(std::size_t n) {  // n <= kStage
    if (kStage - staged_ < n) flush();
    return stage_ + staged_;
  }
  void flush() {
    out_.append(stage_, staged_);
    staged_ = 0;
  }
  void put(char c) {
    *room(1) = c;
    ++staged_;
  }
  void put(std::string_view t) {  // t.size() <= kStage
    std::memcpy(room(t.size()), t.data(), t.size());
    staged_ += t.size();
  }
  void before_value();
  void newline_indent();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  char stage_[kStage];
  std::size_t staged_ = 0;
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;     // no element written yet at this level
  bool after_key_ = false;
};

// Whole-text helpers.
Result<Json> parse(std::string_view text);
std::string dump(const Json& v, Style style = Style::Compact);

// The value under `key` of an object; null when `v` is no object or has no
// such key.
const Json& member(const Json& v, const char* key);

}  // namespace quorle::json
