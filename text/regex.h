#pragma once
// RE2 with the classes our patterns mean. RE2's own \d, \s and \b are ASCII
// only, so patterns are written with these Unicode classes instead.

#include <re2/re2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::text::rx {

// Compiles a constant pattern (UTF-8, case-sensitive) for the life of the
// process. In the pattern text \d means any Unicode decimal digit and \s any
// White_Space character, inside or outside a class; RE2's own are ASCII only.
// Callers keep the result in a function-local static, so it is built once on
// first use and then shared read-only by all threads. A pattern that does not
// compile is a programming error and stops the program.
const RE2& compile(std::string_view pattern);

// The pattern text handed to RE2 for `pattern`.
std::string unicode_classes(std::string_view pattern);

// One match: the whole text, the match's byte range and its groups (a group
// that took no part is nullopt).
struct Match {
  std::string_view text;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::optional<std::string_view>> groups;  // [0] is the whole match

  std::string_view group(std::size_t i) const { return groups[i].value_or(std::string_view{}); }
  bool took_part(std::size_t i) const { return groups[i].has_value(); }
};

// Replaces every non-overlapping match, left to right, by what `replace`
// returns; text between matches is copied unchanged, replacements are not
// searched again.
template <class F>
std::string replace_all(std::string_view text, const RE2& re, F&& replace);

// Whether the pattern matches the whole text.
bool full_match(std::string_view text, const RE2& re);

namespace detail {
bool next_match(std::string_view text, std::size_t from, const RE2& re, Match& m);
std::size_t step_over_empty(std::string_view text, std::size_t pos);
}  // namespace detail

template <class F>
std::string replace_all(std::string_view text, const RE2& re, F&& replace) {
  std::string out;
  Match m;
  m.text = text;
  std::size_t pos = 0;
  while (pos <= text.size() && detail::next_match(text, pos, re, m)) {
    out.append(text.substr(pos, m.begin - pos));
    out += replace(static_cast<const Match&>(m));
    if (m.end == m.begin) {
      // An empty match: keep the next character and search on after it.
      std::size_t next = detail::step_over_empty(text, m.end);
      out.append(text.substr(m.end, next - m.end));
      pos = next;
      if (next == m.end) return out;
    } else {
      pos = m.end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace quorle::text::rx
