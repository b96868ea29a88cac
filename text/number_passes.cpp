/*
 * Turns Chinese numerals in a segment's text and in its timed words into digits. The text goes
 * through date conversion and then digit-run conversion. The words first pass through two merging
 * steps, dates and then numbers, so that a value spread over several words is converted as a
 * whole. The numeral conversion then works word by word, looking at what has been emitted before
 * and what follows, and the digit-run pass comes last on both paths. A merged word takes the start
 * of its first word and the end of its last, and loses its confidence.
 */
#include "text/number_passes.h"

#include <fmt/format.h>

#include "text/chinese_numerals.h"
#include "text/dates.h"
#include "text/regex.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

// Two characters at least, so a lone 一 in ordinary prose is left alone. 十 and the larger
// multipliers are absent, because digit-by-digit reading makes no sense for them.
const RE2& digit_run_pattern() {
  static const RE2& re = rx::compile("[〇零一二两三四五六七八九壹貳參肆伍陸柒捌玖]{2,}");
  return re;
}
// Groups 1 to 3 are year, month and day, group 4 the day sign. The day part is optional, and
// whitespace is allowed after each numeral, so spaced-out dates match too.
const RE2& chinese_date_pattern() {
  static const RE2& re = rx::compile(
      R"(((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]\s*)+)\s*年\s*((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]\s*)+)\s*月(?:\s*((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]\s*)+)\s*([日号]))?)");
  return re;
}
const RE2& month_day_pattern() {
  static const RE2& re = rx::compile(
      R"(((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]\s*)+)\s*月\s*((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]\s*)+)\s*([日号]))");
  return re;
}
// Allows no whitespace, because merge_date_words strips it before matching. A year with a month is
// enough; a month without a year needs its day.
const RE2& whole_date_pattern() {
  static const RE2& re = rx::compile(
      R"([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+年[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+月(?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+[日号])?|[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+月[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+[日号])");
  return re;
}

// The date groups also capture whitespace between and after the numerals, so it is removed before
// the value is read.
std::string field_value(std::string_view group) { return chinese_numeral_value(strip_whitespace_chars(group)); }

bool is_letter_or_percent(char32_t c) { return is_ascii_letter(c) || c == U'%' || c == U'％'; }

// Whether the word after a numeral word continues the same number.
bool continues_number(std::string_view cur, std::string_view nxt) {
  // Guarantees that both words have a visible character, which the dereference and the decoding
  // below rely on.
  if (trim(cur).empty() || trim(nxt).empty()) return false;
  const char32_t last = *last_non_space(cur);
  const auto rest = trim_start(nxt);
  const auto first = decode_at(rest, 0);
  // A multiplier word after a number in digits belongs to it («5» «千米» reads
  // as the text «5千米» does), rather than becoming a number of its own.
  if (is_ascii_digit(last) && std::u32string_view(U"十百千万亿兆拾佰仟萬億").find(first.c) != std::u32string_view::npos)
    return true;
  if (!contains_numeral_char(cur)) return false;
  if (is_numeral_char(last)) {
    if (is_ascii_digit(first.c) || is_letter_or_percent(first.c)) return true;
    if (first.c == U'点') {
      auto after = first_non_space(rest.substr(first.len));
      if (!after || is_digit_char(*after)) return true;  // 点 alone, or 点 then a digit
    }
    // Two neighbouring Chinese numeral words are not joined here; normalize_word_numbers joins
    // such runs later.
    return false;
  }
  // Reached when the word holds a numeral but ends in something else. After 三 has taken in 5, a
  // following % still joins and gives 三5%.
  return (last == U'.' || is_ascii_digit(last)) && is_letter_or_percent(first.c);
}

bool qualifies(std::string_view text) {
  return text.find("百分之") != std::string_view::npos || contains_numeral_char(text);
}

}  // namespace

std::string convert_digit_runs(std::string_view text) {
  return rx::replace_all(text, digit_run_pattern(), [](const rx::Match& m) {
    std::string out;
    for (char32_t c : decode(m.group(0))) append_utf8(out, cn_digits_to_ascii(c));
    return out;
  });
}

std::string convert_chinese_dates(std::string_view text) {
  std::string t = rx::replace_all(text, chinese_date_pattern(), [](const rx::Match& m) {
    // Without a day, groups 3 and 4 took no part in the match, so the shorter form is written.
    if (!m.took_part(3)) return fmt::format("{} 年 {} 月", field_value(m.group(1)), field_value(m.group(2)));
    return fmt::format("{} 年 {} 月 {} {}", field_value(m.group(1)), field_value(m.group(2)), field_value(m.group(3)),
                       m.group(4));
  });
  // Also runs over the dates just written, since digits and spaces match its pattern as well.
  return rx::replace_all(t, month_day_pattern(), [](const rx::Match& m) {
    return fmt::format("{} 月 {} {}", field_value(m.group(1)), field_value(m.group(2)), m.group(3));
  });
}

std::vector<WordTimestamp> merge_date_words(std::vector<WordTimestamp> words) {
  const std::size_t n = words.size();
  // Each word's text without whitespace, and where the next 月 is: every date
  // holds a 月, so windows that end before it are not tried.
  std::vector<std::string> pieces(n);
  std::vector<std::size_t> next_month(n + 1, n);
  // Filled from the back: each entry is the index of the first word at or after k that holds 月, or
  // n when there is none.
  for (std::size_t k = n; k-- > 0;) {
    pieces[k] = strip_whitespace_chars(words[k].word);
    next_month[k] = pieces[k].find("月") != std::string::npos ? k : next_month[k + 1];
  }
  std::vector<WordTimestamp> out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    bool merged = false;
    // Longest window first, so a full date wins over its year and month alone. The window must
    // reach past the word with 月; when none is left, next_month is n and the loop body never runs.
    // A window of one word counts too.
    for (std::size_t j = std::min(n, i + 10); j > next_month[i]; --j) {
      std::string s;
      for (std::size_t k = i; k < j; ++k) s += pieces[k];
      if (!rx::full_match(s, whole_date_pattern())) continue;
      std::string c = convert_chinese_dates(s);
      if (c == s) continue;
      out.push_back({std::move(c), words[i].start, words[j - 1].end, std::nullopt});
      i = j;
      merged = true;
      break;
    }
    if (!merged) out.push_back(std::move(words[i++]));
  }
  return out;
}

std::vector<WordTimestamp> merge_number_words(std::vector<WordTimestamp> words) {
  std::vector<WordTimestamp> out;
  out.reserve(words.size());
  const std::size_t n = words.size();
  std::size_t i = 0;
  while (i < n) {
    WordTimestamp cur = std::move(words[i]);
    std::size_t j = i + 1;
    // Tests the grown word rather than the original one, so a number can take in several followers
    // in turn.
    while (j < n && continues_number(cur.word, words[j].word)) {
      cur.word += trim(words[j].word);
      cur.end = words[j].end;
      cur.confidence.reset();
      ++j;
    }
    out.push_back(std::move(cur));
    i = j;
  }
  return out;
}

// Blank text is not numeric; otherwise every character must be an ASCII digit or a Chinese
// numeral.
bool is_numeric_token(std::string_view text) {
  const auto t = trim(text);
  if (t.empty()) return false;
  for (std::size_t i = 0; i < t.size();) {
    auto d = decode_at(t, i);
    if (!is_ascii_digit(d.c) && !is_numeral_char(d.c)) return false;
    i += d.len;
  }
  return true;
}

// The last visible character already emitted and the first character to come decide whether the
// numerals stay as written.
std::string convert_word_numbers(std::string_view word, std::optional<char32_t> next, std::string_view emitted) {
  if (keep_numeral_run(word, next, last_non_space(emitted))) return std::string(word);
  return convert_chinese_numbers(word);
}

std::vector<WordTimestamp> normalize_word_numbers(std::vector<WordTimestamp> words) {
  auto first_char = [](const std::string& s) -> std::optional<char32_t> {
    if (s.empty()) return std::nullopt;
    return decode_at(s, 0).c;
  };
  std::vector<WordTimestamp> out;
  out.reserve(words.size());
  std::string emitted;
  const std::size_t n = words.size();
  std::size_t b = 0;
  while (b < n) {
    if (is_numeric_token(words[b].word)) {
      std::size_t e = b + 1;
      while (e < n && is_numeric_token(words[e].word)) ++e;
      if (e - b >= 2) {
        std::string joined;
        for (std::size_t k = b; k < e; ++k) joined += words[k].word;
        // A run of two or more numeric words is converted as one string, without asking
        // keep_numeral_run.
        std::string c = convert_chinese_numbers(joined);
        emitted += c;
        out.push_back({std::move(c), words[b].start, words[e - 1].end, std::nullopt});
        b = e;
        continue;
      }
      const auto next = b + 1 < n ? first_char(words[b + 1].word) : std::nullopt;
      WordTimestamp w = std::move(words[b]);
      w.word = convert_word_numbers(w.word, next, emitted);
      emitted += w.word;
      out.push_back(std::move(w));
      ++b;
      continue;
    }
    // Looks past the numeric words that follow, so the context character comes from the next word
    // that is not a number.
    std::size_t k = b + 1;
    while (k < n && is_numeric_token(words[k].word)) ++k;
    const auto next = k < n ? first_char(words[k].word) : std::nullopt;
    WordTimestamp w = std::move(words[b]);
    w.word = convert_word_numbers(w.word, next, emitted);
    emitted += w.word;
    out.push_back(std::move(w));
    ++b;
  }
  return out;
}

Segment normalize_numbers_in_segments(Segment segment) {
  const bool text_qualifies = qualifies(segment.text);
  if (text_qualifies) segment.text = convert_digit_runs(normalize_dates(segment.text));
  if (segment.words) {
    bool any = text_qualifies;
    // Words may hold numerals even when the text does not, so either one is enough to run the word
    // passes.
    for (const auto& w : *segment.words) any = any || qualifies(w.word);
    if (any) {
      // Dates are merged first, while the ten-word window still counts the original words.
      auto words = normalize_word_numbers(merge_number_words(merge_date_words(std::move(*segment.words))));
      for (auto& w : words) w.word = convert_digit_runs(w.word);
      segment.words = std::move(words);
    }
  }
  return segment;
}

}  // namespace quorle::text
