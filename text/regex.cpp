#include "text/regex.h"

#include <cstdio>
#include <cstdlib>

#include "text/utf8.h"

namespace quorle::text::rx {

namespace {
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kSpaceItems =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
}  // namespace

std::string unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 'd') {
        out += kDigit;
      } else if (e == 's') {
        if (!in_class) out += '[';
        out += kSpaceItems;
        if (!in_class) out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];  // a leading ] is a member
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

const RE2& compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  const std::string text = unicode_classes(pattern);
  auto* re = new RE2(text, opts);  // never freed: shared until the process ends
  if (!re->ok()) {
    std::fprintf(stderr, "[text] bad pattern %s: %s\n", text.c_str(), re->error().c_str());
    std::abort();
  }
  return *re;
}

bool full_match(std::string_view text, const RE2& re) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

namespace detail {

bool next_match(std::string_view text, std::size_t from, const RE2& re, Match& m) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, from, text.size(), RE2::UNANCHORED, sub.data(), n)) return false;
  m.groups.assign(static_cast<std::size_t>(n), std::nullopt);
  for (int i = 0; i < n; ++i) {
    if (sub[i].data() != nullptr) m.groups[i] = std::string_view(sub[i].data(), sub[i].size());
  }
  m.begin = static_cast<std::size_t>(sub[0].data() - text.data());
  m.end = m.begin + sub[0].size();
  return true;
}

std::size_t step_over_empty(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  return pos + decode_at(text, pos).len;
}

}  // namespace detail
}  // namespace quorle::text::rx
