/*
 * Scores two match units by a cascade of rules in which the first that applies decides. Units fall
 * into numbers, ASCII letter words and single characters; across these classes the score is 0,
 * except for a Chinese digit against its ASCII digit. Numbers compare by prefix, words by edit
 * distance, characters by folding kana and case. A separate test picks out characters for which
 * all this shrinks to plain equality, so a caller can compare code points instead.
 */
#include "alignment/similarity.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "alignment/units.h"
#include "text/utf8.h"

namespace quorle::alignment {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // The empty test matters: std::all_of is true for an empty range, which would make an empty unit
  // both number and word.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool number_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '%'; }
bool letter_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The one character of `s`, or nothing when it has more or fewer.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto d = text::decode_at(s, 0);
  if (d.len != s.size()) return std::nullopt;
  return d.c;
}

// 三 against 3, in either order.
bool chinese_digit_pair(std::string_view a, std::string_view b) {
  auto x = single_char(a), y = single_char(b);
  if (!x || !y) return false;
  // Puts the ASCII character, if there is one, in x, so the test below needs only one order: for 三
  // and 3, '3' - '0' gives 3.
  if (*y < 0x80) std::swap(x, y);
  return *x < 0x80 && text::is_ascii_digit(*x) && chinese_digit(*y) == static_cast<int>(*x - U'0');
}

std::string_view strip_trailing_percent(std::string_view s) {
  while (s.ends_with('%')) s.remove_suffix(1);
  return s;
}

double number_similarity(std::string_view a, std::string_view b) {
  a = strip_trailing_percent(a);
  b = strip_trailing_percent(b);
  if (a == b) return 1.0;
  // "12" against "12.5" scores 0.9, "12" against "13" scores 0.
  return a.starts_with(b) || b.starts_with(a) ? 0.9 : 0.0;
}

double letter_similarity(std::string_view a, std::string_view b) {
  // Both are runs of ASCII letters: bytes are characters.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row serves the whole table, so the upper-left cell is saved before it is overwritten.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const std::size_t cost = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({diag + cost, up + 1, row[j - 1] + 1});
      diag = up;
    }
  }
  const double longest = static_cast<double>(std::max(a.size(), b.size()));
  // "color" against "colour" has distance 1 and longest 6, so about 0.83. Neither side is empty
  // here, so the division is sound.
  return 1.0 - static_cast<double>(row[b.size()]) / longest;
}

// The two kana blocks run in parallel 0x60 apart: カ U+30AB becomes か U+304B.
char32_t fold_katakana(char32_t c) { return c >= 0x30A1 && c <= 0x30F6 ? c - 0x60 : c; }

std::string utf8_of(char32_t c) {
  std::string s;
  text::append_utf8(s, c);
  return s;
}

}  // namespace

double char_similarity(char32_t x, char32_t y) {
  if (x == y) return 1.0;
  if (fold_katakana(x) == fold_katakana(y)) return 0.95;
  // Most pairs are caseless (CJK): their lower case is themselves, so unequal.
  const bool x_cased = u_tolower(static_cast<UChar32>(x)) != static_cast<UChar32>(x);
  const bool y_cased = u_tolower(static_cast<UChar32>(y)) != static_cast<UChar32>(y);
  if (!x_cased && !y_cased) return 0.0;
  return text::to_lower(utf8_of(x)) == text::to_lower(utf8_of(y)) ? 0.9 : 0.0;
}

double text_similarity(std::string_view a, std::string_view b) {
  // The common case, two CJK characters: only the character rule can apply.
  if (!a.empty() && !b.empty() && (a[0] & 0x80) && (b[0] & 0x80)) {
    auto x = single_char(a), y = single_char(b);
    // White space falls through to the trimming below, because here two equal spaces would score
    // 1.0.
    if (x && y && !text::is_white_space(*x) && !text::is_white_space(*y)) return char_similarity(*x, *y);
  }
  a = text::trim(a);
  b = text::trim(b);
  if (a.empty() || b.empty()) return 0.0;
  if (equal_ignoring_ascii_case(a, b)) return 1.0;
  // Must precede the number test, which would score 三 against 3 as number against non-number, 0.
  if (chinese_digit_pair(a, b)) return 1.0;
  const bool a_number = all_of(a, number_char), b_number = all_of(b, number_char);
  if (b_number) return a_number ? number_similarity(a, b) : 0.0;
  if (a_number) return 0.0;
  const bool a_letters = all_of(a, letter_char), b_letters = all_of(b, letter_char);
  if (a_letters && b_letters) return letter_similarity(a, b);
  if (a_letters || b_letters) return 0.0;
  auto x = single_char(a), y = single_char(b);
  return x && y ? char_similarity(*x, *y) : 0.0;
}

char32_t plain_char(std::string_view unit) {
  if (unit.empty() || !(unit[0] & 0x80)) return 0;
  auto c = single_char(unit);
  // か passes though it is 0.95 like カ: カ itself gives 0, which sends that pair to the full rules.
  if (!c || text::is_white_space(*c) || fold_katakana(*c) != *c) return 0;
  return u_tolower(static_cast<UChar32>(*c)) == static_cast<UChar32>(*c) ? *c : 0;
}

}  // namespace quorle::alignment
