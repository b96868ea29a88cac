/*
 * Decides from two neighbouring characters whether a space belongs between them, and uses this
 * inside a text, between word texts and over whole segments. The decision rests on needs_space,
 * apart from touching characters in collapse_spaces_between_cjk, which get a narrower test.
 * Segments with words have the words spaced first and their text rebuilt from them; segments
 * without words have only their text cleaned.
 */
#include "text/spacing.h"

#include "text/utf8.h"

namespace quorle::text {
namespace {

// Also counts the compatibility ideographs F900–FAFF, which is_cjk_char in segment_text.h leaves
// out.
bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool is_word_char(char32_t c) {
  if (is_ascii_digit(c) || is_ascii_letter(c)) return true;
  switch (c) {
    case U'#':
    case U'%':
    case U'+':
    case U'-':
    case U'.':
    case U'/':
    case U'_':
    case U'％':
      return true;
    default:
      return false;
  }
}

bool is_opening(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U'[':
    case U'{':
    case U'“':
      return true;
    default:
      return false;
  }
}

bool is_closing(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U'%':
    case U'\'':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U']':
    case U'}':
    case U'！':
    case U'％':
    case U'，':
    case U'：':
    case U'；':
    case U'？':
    case U'、':
    case U'。':
    case U'”':
      return true;
    default:
      return false;
  }
}

// Opening and closing are tested before word characters because '%' and '.' are both closing and
// word characters: in '50%了' no space goes before '%', but one follows it, since '%' then stands
// on the left as a word character. A straight quote is both opening and closing, so it gets no
// space on either side.
bool needs_space(char32_t p, char32_t n) {
  if (is_cjk(p) && is_cjk(n)) return false;
  if (is_opening(p) || is_closing(n)) return false;
  if (is_word_char(p) && (is_cjk(n) || is_word_char(n))) return true;
  return is_cjk(p) && is_word_char(n);
}

}  // namespace

std::string space_between(char32_t prev, char32_t next) { return needs_space(prev, next) ? " " : ""; }

std::string space_between_texts(std::string_view left, std::string_view right) {
  const auto p = last_non_space(left);
  const auto n = first_non_space(right);
  if (!p || !n) return "";
  return space_between(*p, *n);
}

std::string collapse_spaces_between_cjk(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::optional<char32_t> last;  // the last character appended
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = decode_at(text, i);
    if (is_white_space(d.c)) {
      std::size_t k = i;
      while (k < text.size() && is_white_space(decode_at(text, k).c)) k += decode_at(text, k).len;
      // A run of white space shrinks to one space where needs_space asks for it and vanishes
      // elsewhere, also at either end of the text: '中 文' becomes '中文'.
      if (last && k < text.size() && *last != U' ' && needs_space(*last, decode_at(text, k).c)) {
        out.push_back(' ');
        last = U' ';
      }
      i = k;
      continue;
    }
    const char32_t c = d.c;
    // Touching characters get a space only where CJK meets a word character; needs_space would
    // also say yes to two Latin letters and split 'AI' into 'A I'.
    if (last && !is_opening(*last) && !is_closing(c) && *last != U' ' &&
        ((is_cjk(*last) && is_word_char(c)) || (is_cjk(c) && is_word_char(*last)))) {
      out.push_back(' ');
    }
    out.append(text.substr(i, d.len));
    last = c;
    i += d.len;
  }
  return std::string(trim(out));
}

std::vector<WordTimestamp> format_spaces_between_english_and_cjk(std::vector<WordTimestamp> words) {
  for (auto& w : words) w.word = collapse_spaces_between_cjk(w.word);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string left(trim_end(words[i].word));
    std::string right(trim_start(words[i + 1].word));
    words[i].word = left + space_between_texts(left, right);
    words[i + 1].word = std::move(right);
  }
  return words;
}

std::string join_word_texts(const std::vector<WordTimestamp>& words) {
  std::string out;
  for (const auto& w : words) {
    const auto t = trim(w.word);
    if (t.empty()) continue;
    // Compares with everything joined so far, so a blank word skipped above does not hide its
    // neighbours from each other.
    out += space_between_texts(out, t);
    out += t;
  }
  return out;
}

std::vector<Segment> format_segments_spacing(std::vector<Segment> segments) {
  for (auto& s : segments) {
    if (!s.words || s.words->empty()) {
      s.text = collapse_spaces_between_cjk(s.text);
      continue;
    }
    s.words = format_spaces_between_english_and_cjk(std::move(*s.words));
    s.text = collapse_spaces_between_cjk(join_word_texts(*s.words));
  }
  return segments;
}

}  // namespace quorle::text
