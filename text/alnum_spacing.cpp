/*
 * Puts a space where a run of ASCII letters and digits touches a CJK character, unless that run
 * reads as a number with its unit. Boundaries are judged on the decoded input: each neighbour is
 * classed as a word character or not, and a word character is widened to its run for the unit
 * test. Segments get this for their text and their words, then for the seams between words.
 */
#include "text/alnum_spacing.h"

#include "text/segment_text.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

bool ascii_alnum(char32_t c) { return is_ascii_digit(c) || is_ascii_letter(c); }

// The word run around `pos` (which must be a word character).
std::u32string_view run_around(std::u32string_view cs, std::size_t pos) {
  std::size_t b = pos, e = pos + 1;
  while (b > 0 && is_word_char_at(cs, b - 1)) --b;
  while (e < cs.size() && is_word_char_at(cs, e)) ++e;
  return cs.substr(b, e - b);
}

bool run_is_unit(std::u32string_view run) { return is_number_with_unit(encode(run)); }

}  // namespace

bool is_word_char_at(std::u32string_view cs, std::size_t pos) {
  const char32_t c = cs[pos];
  if (ascii_alnum(c)) return true;
  if (c != U'%' && c != U'％') return false;
  // A percent sign counts only if the nearest character before it, white space skipped, is an
  // ASCII letter or digit. It does in 50%; in a text that starts with %% neither sign does.
  for (std::size_t k = pos; k-- > 0;) {
    if (is_white_space(cs[k])) continue;
    return ascii_alnum(cs[k]);
  }
  return false;
}

// One letter right after the number is enough and what follows it is not read: 5G and .5mm pass,
// while 5, G5 and 5. fail.
bool is_number_with_unit(std::string_view text) {
  const std::string s = strip_whitespace_chars(text);
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  const bool lead = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else if (!lead) {
    return false;
  }
  return i < s.size() && is_ascii_letter(static_cast<unsigned char>(s[i]));
}

std::string space_alnum_and_cjk(std::string_view text) {
  const std::u32string cs = decode(text);
  std::u32string out;
  out.reserve(cs.size() + 8);
  for (std::size_t g = 0; g < cs.size(); ++g) {
    out.push_back(cs[g]);
    if (is_white_space(cs[g]) || g + 1 == cs.size() || is_white_space(cs[g + 1])) continue;
    const bool t = is_word_char_at(cs, g), u = is_word_char_at(cs, g + 1);
    if (!t && !u) continue;
    const bool v = t && run_is_unit(run_around(cs, g));
    const bool w = u && run_is_unit(run_around(cs, g + 1));
    // 用AI写 becomes 用 AI 写. 用5G网 stays as it is, because the run 5G sets both v and w.
    if ((t && !v && is_cjk_char(cs[g + 1])) || (u && !w && is_cjk_char(cs[g]))) {
      if (!is_white_space(out.back())) out.push_back(U' ');
    }
  }
  return encode(out);
}

std::vector<Segment> space_alnum_and_cjk_in_segments(std::vector<Segment> segments) {
  for (auto& seg : segments) {
    seg.text = space_alnum_and_cjk(seg.text);
    if (!seg.words) continue;
    auto& ws = *seg.words;
    for (auto& w : ws) w.word = space_alnum_and_cjk(w.word);
    // The calls above see one word at a time, so the seam between two entries needs its own test.
    // The space is added to the end of the left word.
    for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
      const std::u32string a = decode(trim_end(ws[i].word));
      const std::u32string b = decode(trim_start(ws[i + 1].word));
      if (a.empty() || b.empty()) continue;
      const char32_t x = a.back(), y = b.front();
      const bool left = is_word_char_at(a, a.size() - 1);
      const bool right = is_word_char_at(b, 0);
      const bool left_unit = left && run_is_unit(run_around(a, a.size() - 1));
      const bool right_unit = right && run_is_unit(run_around(b, 0));
      if ((is_cjk_char(y) && left && !left_unit) || (is_cjk_char(x) && right && !right_unit)) {
        const std::string& at = ws[i].word;
        if (at.empty() || !is_white_space(decode_before(at, at.size()).c)) ws[i].word += ' ';
      }
    }
  }
  return segments;
}

}  // namespace quorle::text
