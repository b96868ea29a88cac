/*
 * Cleans recognised Chinese text in three passes over decoded code points: spaced capitals are
 * joined, a closing quote after a full stop is dropped, and digits standing alone become ASCII.
 * Each pass builds a new string from the previous one's result, so neighbours are looked up by
 * index in an input that does not change. Text in a language not taken as Chinese is returned
 * before any decoding.
 */
#include "text/chinese_cleanup.h"

#include "text/chinese_numerals.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

bool is_capital(char32_t c) { return c >= U'A' && c <= U'Z'; }

// digit_value has no entry for 两, so it is added here.
int lone_digit_value(char32_t c) { return c == U'两' ? 2 : digit_value(c); }

// «A I» → «AI»: capitals separated only by whitespace are written together;
// capitals already together (ASR) and single capitals stay as they are.
std::u32string join_spaced_capitals(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_capital(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::u32string letters;
    bool bridged = false;
    std::size_t k = i;
    std::size_t after_last = i;
    while (k < s.size()) {
      if (is_capital(s[k])) {
        letters.push_back(s[k]);
        after_last = ++k;
        continue;
      }
      std::size_t w = k;
      while (w < s.size() && is_white_space(s[w])) ++w;
      if (w > k && w < s.size() && is_capital(s[w])) {
        bridged = true;
        k = w;
        continue;
      }
      break;
    }
    // Only a run that crossed white space is rewritten. after_last lies just past the last
    // capital, so in «A I 技术» the space before 技 survives.
    if (letters.size() >= 2 && bridged) {
      out += letters;
      i = after_last;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::u32string drop_quote_after_full_stop(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // One quote is skipped per full stop; a second one in a row is kept.
    if (s[i] == U'。' && i + 1 < s.size() && s[i + 1] == U'”') ++i;
  }
  return out;
}

// Lone Chinese digits become ASCII digits, and a full-width comma after a
// digit goes. Neighbours are judged on this pass's input.
std::u32string convert_lone_digits(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  auto punct_or_absent = [&](std::size_t k) { return k >= n || is_punctuation_or_space(s[k]); };
  std::size_t j = 0;
  while (j < n) {
    const char32_t c = s[j];
    if (is_ascii_digit(c) && j + 1 < n && s[j + 1] == U'，') {
      out.push_back(c);
      j += 2;
      continue;
    }
    const int d = lone_digit_value(c);
    if (d < 0) {
      out.push_back(c);
      ++j;
      continue;
    }
    bool alone;
    // The first character has no left neighbour, so it is handled apart to keep s[j - 1] within
    // the string.
    if (j == 0) {
      alone = n == 1 || is_punctuation_or_space(s[1]);
    } else if (s[j - 1] == U'第') {
      // 第 may stand before the digit if it is itself at the start or after punctuation: 第三 becomes
      // 第3, but 第三章 and 在第三 stay.
      alone = (j - 1 == 0 || is_punctuation_or_space(s[j - 2])) && punct_or_absent(j + 1);
    } else {
      alone = is_punctuation_or_space(s[j - 1]) && punct_or_absent(j + 1);
    }
    if (!alone) {
      out.push_back(c);
      ++j;
      continue;
    }
    out.push_back(static_cast<char32_t>(U'0' + d));
    // 三，四，五 becomes 345. The commas are dropped from the output, yet 四 still finds one before it
    // in `s` and so counts as alone.
    j += (j + 1 < n && s[j + 1] == U'，') ? 2 : 1;
  }
  return out;
}

}  // namespace

bool is_chinese_language(std::string_view language) {
  const std::string l = to_lower(trim(language));
  // "auto" is included, so text is also cleaned when no language was named.
  if (l == "zh" || l == "cn" || l == "auto" || l == "中文" || l == "chinese") return true;
  return l.size() >= 3 && (l.starts_with("zh-") || l.starts_with("cn-"));
}

// A mark outside these ranges and this list counts as ordinary text, so a digit next to it is not
// alone.
bool is_punctuation_or_space(char32_t c) {
  if (is_white_space(c)) return true;
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  switch (c) {
    case 0xFF01:
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2026:
    case 0x3001:
    case 0x3002:
    case 0x300A:
    case 0x300B:
    case 0x3010:
    case 0x3011:
      return true;
    default:
      return false;
  }
}

std::string clean_chinese_transcript_text(std::string_view text, std::string_view language) {
  if (!is_chinese_language(language)) return std::string(text);
  return encode(convert_lone_digits(drop_quote_after_full_stop(join_spaced_capitals(decode(text)))));
}

}  // namespace quorle::text
