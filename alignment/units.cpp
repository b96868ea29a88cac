/*
 * Turns manuscript and transcript text into comparable units: a run of ASCII letters, a run of
 * number characters, or one other character. Chinese numerals are converted first, then characters
 * that play no part in matching are filtered out, and only then is the text split. Conversion has
 * to come first because it looks at neighbouring characters that the filter may remove. Manuscript
 * clauses, single words and whole segments take slightly different routes through these steps, and
 * the word and segment results keep the order and count of their input.
 */
#include "alignment/units.h"

#include "text/utf8.h"

namespace quorle::alignment {

namespace {

using text::append_utf8;
using text::decode_at;

// The ASCII full stop counts even between digits, so 3.5 is cut in two. A carriage return is not a
// break; it stays in the clause and is trimmed from the shown text.
bool is_break(char32_t c) {
  switch (c) {
    case U'\n': case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'、': case U'。': case U'！': case U'，': case U'：': case U'；': case U'？':
    case U'｡': case U'､':
      return true;
    default:
      return false;
  }
}

bool is_number_run_char(char32_t c) { return text::is_ascii_digit(c) || c == U'.' || c == U'%'; }

// Of the break characters only "." passes this filter, which is why a clause's units can end in
// one.
bool is_match_char(char32_t c) {
  if (c < 0x80) return text::is_ascii_letter(c) || is_number_run_char(c);
  return text::is_alphanumeric(c);
}

template <class Keep>
std::string keep_chars(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (keep(d.c)) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// Returns 0 for anything that is not a multiplier, which callers use as "none".
int multiplier(char32_t c) {
  switch (c) {
    case U'十': case U'拾': return 10;
    case U'百': case U'佰': return 100;
    case U'千': case U'仟': return 1000;
    case U'万': case U'萬': return 10000;
    default: return 0;
  }
}

bool is_measure_word(char32_t c) {
  for (char32_t m : std::u32string_view(U"个件份分只回字张条次段秒章节行趟遍页"))
    if (c == m) return true;
  return false;
}

void append_number(std::string& out, long v) { out += std::to_string(v); }

// `clause` still has its terminator and `shown` does not. Compact and units come from the
// converted clause, raw units from the unconverted shown text, so 一行 gives units 1, 行 but raw
// units 一, 行.
ManuscriptSentence make_sentence(std::string_view clause, std::string_view shown) {
  ManuscriptSentence s;
  s.text = std::string(text::trim(shown));
  const std::string converted = convert_chinese_numerals(clause);
  s.compact = keep_match_chars(converted);
  // The caller drops a sentence on this same condition, so its units are not worth computing.
  if (s.compact.empty() || s.text.empty()) return s;
  s.units = split_match_units(keep_match_chars_and_spaces(converted));
  s.raw_units = split_match_units(keep_match_chars_and_spaces(s.text));
  return s;
}

}  // namespace

// Returns -1 for a non-digit because 零 is a real 0; callers must test with >= 0. 两 is not counted
// as a digit.
int chinese_digit(char32_t c) {
  switch (c) {
    case U'零': return 0;
    case U'一': case U'壹': return 1;
    case U'二': case U'贰': return 2;
    case U'三': case U'叁': return 3;
    case U'四': case U'肆': return 4;
    case U'五': case U'伍': return 5;
    case U'六': case U'陆': return 6;
    case U'七': case U'柒': return 7;
    case U'八': case U'捌': return 8;
    case U'九': case U'玖': return 9;
    default: return -1;
  }
}

std::vector<ManuscriptSentence> split_manuscript_sentences(std::string_view manuscript) {
  std::vector<ManuscriptSentence> out;
  auto finish = [&](std::string_view clause, std::string_view shown) {
    auto s = make_sentence(clause, shown);
    if (!s.compact.empty() && !s.text.empty()) out.push_back(std::move(s));
  };
  std::size_t begin = 0;
  for (std::size_t i = 0; i < manuscript.size();) {
    auto d = decode_at(manuscript, i);
    i += d.len;
    if (!is_break(d.c)) continue;
    std::string_view clause = manuscript.substr(begin, i - begin);
    std::string_view shown = clause;
    // Only the character just read can be a break: the clause ends with exactly one.
    shown.remove_suffix(d.len);
    finish(clause, shown);
    begin = i;
  }
  // Text after the last break has no terminator, so clause and shown text are the same.
  if (begin < manuscript.size()) finish(manuscript.substr(begin), manuscript.substr(begin));
  return out;
}

// Each branch flushes the other kind of run before extending its own, so at most one run is open
// at a time and units come out in text order. For example "abc123def" gives abc, 123, def.
Units split_match_units(std::string_view s) {
  Units out;
  std::string letters, number;
  auto flush = [&out](std::string& run) {
    if (!run.empty()) out.push_back(std::move(run));
    // A moved-from string has an unspecified value, so it is cleared before being filled again.
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (text::is_ascii_letter(d.c)) {
      flush(number);
      letters += static_cast<char>(d.c);
    } else if (is_number_run_char(d.c)) {
      flush(letters);
      number += static_cast<char>(d.c);
    } else {
      flush(letters);
      flush(number);
      out.emplace_back(s.substr(i, d.len));
    }
    i += d.len;
  }
  flush(letters);
  flush(number);
  return out;
}

std::string keep_match_chars(std::string_view s) { return keep_chars(s, is_match_char); }

std::string keep_match_chars_and_spaces(std::string_view s) {
  return keep_chars(s, [](char32_t c) { return c == U' ' || c == U'-' || is_match_char(c); });
}

// Scans left to right and rewrites each digit together with what directly follows it. Results are
// written one after another and never summed, so 三千五百 becomes "3000" then "500", or "3000500".
std::string convert_chinese_numerals(std::string_view s) {
  const std::u32string c = text::decode(s);
  const std::size_t n = c.size();
  auto digit_at = [&](std::size_t i) { return i < n ? chinese_digit(c[i]) : -1; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < n;) {
    const int d = chinese_digit(c[i]);
    // A digit at the very end has nothing to qualify it and is copied unchanged by the last line
    // of the loop.
    if (d >= 0 && i + 1 < n) {
      const char32_t next = c[i + 1];
      const int m = multiplier(next);
      if (m == 10) {
        // Only tens absorb a following digit: 二十五 gives 2 * 10 + 5 and uses three characters, 二十
        // uses two. Past the end digit_at returns -1, which counts as no digit.
        const int e = digit_at(i + 2);
        append_number(out, d * 10L + (e >= 0 ? e : 0));
        i += e >= 0 ? 3 : 2;
      } else if (m > 0) {
        append_number(out, static_cast<long>(d) * m);
        i += 2;
      } else if (next == U'点' && digit_at(i + 2) >= 0) {
        append_number(out, d);
        out += '.';
        append_number(out, digit_at(i + 2));
        i += 3;
      } else if (next == U'点' || is_measure_word(next)) {
        append_number(out, d);
        // Only the digit is consumed; the 点 or measure word is copied on the next pass, so 三个
        // gives "3个".
        i += 1;
      } else {
        append_utf8(out, c[i++]);
      }
      continue;
    }
    if (multiplier(c[i]) == 10) {
      // This looks at the source text, not the output. A digit directly before 十 is normally
      // consumed with it, but in 二十五十 the 五 already belongs to 25, so the second 十 stays a
      // character: "25十".
      const bool after_number =
          i > 0 && (text::is_ascii_digit(c[i - 1]) || text::is_number(c[i - 1]) || chinese_digit(c[i - 1]) >= 0);
      const int e = digit_at(i + 1);
      if (after_number) {
        append_utf8(out, c[i++]);
      } else {
        // A bare 十 means ten plus any digit after it, so 十一月 gives "11月".
        append_number(out, 10 + (e >= 0 ? e : 0));
        i += e >= 0 ? 2 : 1;
      }
      continue;
    }
    append_utf8(out, c[i++]);
  }
  return out;
}

// Adds one rule to the conversion: a word that is a single Chinese digit becomes that digit, since
// a lone word has no neighbour to qualify it. 三 gives "3", while 三三 is unchanged.
std::string normalize_numerals_for_matching(std::string_view word) {
  std::string converted = convert_chinese_numerals(word);
  if (converted != word) return converted;
  // The empty word is kept away from decode_at; its zero character is no digit, so the empty
  // string is returned.
  auto d = word.empty() ? text::Decoded{0, 0} : decode_at(word, 0);
  if (d.len == word.size() && chinese_digit(d.c) >= 0) return std::string(1, static_cast<char>('0' + chinese_digit(d.c)));
  return converted;
}

std::vector<std::string> compact_word_texts(const std::vector<WordTimestamp>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(keep_match_chars(normalize_numerals_for_matching(w.word)));
  return out;
}

std::vector<Units> units_of_texts(const std::vector<std::string>& texts) {
  std::vector<Units> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(split_match_units(t));
  return out;
}

// Uses the plain conversion without the single-word rule, and keeps spaces and hyphens, so a
// segment text of just 三 stays 三.
std::vector<Units> units_of_segment_texts(const std::vector<Segment>& segments) {
  std::vector<Units> out;
  out.reserve(segments.size());
  for (const auto& s : segments)
    out.push_back(split_match_units(keep_match_chars_and_spaces(convert_chinese_numerals(s.text))));
  return out;
}

// The result points into `segments`, which must outlive it and keep its word vectors unchanged.
TranscriptWords collect_transcript_words(const std::vector<Segment>& segments) {
  TranscriptWords t;
  t.segment_word_offsets.reserve(segments.size());
  for (const auto& s : segments) {
    // Recorded before the words are added and also for segments without any, so segment k's words
    // run from its offset to the next one, or to the end of the list.
    t.segment_word_offsets.push_back(t.words.size());
    if (s.words)
      for (const auto& w : *s.words) t.words.push_back(&w);
  }
  t.word_units.reserve(t.words.size());
  // These steps must match compact_word_texts followed by units_of_texts, or the two would cut the
  // same word differently.
  for (const auto* w : t.words) t.word_units.push_back(split_match_units(keep_match_chars(normalize_numerals_for_matching(w->word))));
  return t;
}

}  // namespace quorle::alignment
