/*
 * Converts the numerals of a text in stages, so that the general conversion does not touch dates.
 * The date rules run first, each resulting digit date is swapped for a numbered token, the rest is
 * converted, and the tokens are then replaced by index from the `dates` list.
 */
#include "text/dates.h"

#include <fmt/format.h>

#include <vector>

#include "text/chinese_numerals.h"
#include "text/number_passes.h"
#include "text/regex.h"

namespace quorle::text {
namespace {

const RE2& digit_date_pattern() {
  static const RE2& re =
      rx::compile(R"(\d{1,8}\s*年\s*\d{1,2}\s*月(?:\s*\d{1,2}\s*[日号])?|\d{1,2}\s*月\s*\d{1,2}\s*[日号])");
  return re;
}

constexpr std::string_view kTokenHead = "__DATE_TOKEN_";

}  // namespace

std::string normalize_dates(std::string_view text) {
  const std::string t = convert_chinese_dates(text);
  std::vector<std::string> dates;
  const std::string masked = rx::replace_all(t, digit_date_pattern(), [&](const rx::Match& m) {
    dates.emplace_back(m.group(0));
    return fmt::format("{}{}__", kTokenHead, dates.size() - 1);
  });
  const std::string r = convert_chinese_numbers(masked);
  if (dates.empty()) return r;
  // Put each date back where its token stands.
  std::string out;
  out.reserve(r.size());
  std::size_t pos = 0;
  while (pos < r.size()) {
    const auto at = r.find(kTokenHead, pos);
    if (at == std::string::npos) break;
    std::size_t p = at + kTokenHead.size();
    std::size_t index = 0;
    const std::size_t digits_start = p;
    while (p < r.size() && r[p] >= '0' && r[p] <= '9' && p - digits_start < 9) index = index * 10 + (r[p++] - '0');
    // Tokens were written without leading zeros, so 0 and 12 are accepted but 01 is not. The
    // nine-digit cap above keeps `index` from overflowing.
    const bool canonical = p > digits_start && !(r[digits_start] == '0' && p - digits_start > 1);
    if (canonical && r.compare(p, 2, "__") == 0 && index < dates.size()) {
      out.append(r, pos, at - pos);
      out += dates[index];
      pos = p + 2;
    } else {
      // Not one of the tokens: one character is copied and the search resumes right after it.
      out.append(r, pos, at + 1 - pos);
      pos = at + 1;
    }
  }
  out.append(r, pos, std::string::npos);
  return out;
}

}  // namespace quorle::text
