/*
 * Cuts segments into lines at words that consist of a punctuation mark, and leaves those marks out
 * of the lines. Cut positions are collected first, with extra tests for commas and full stops, and
 * the lines are then built from the word ranges between them. For Japanese the words are first
 * split into pieces, and every comma cuts. Segments without words pass through unchanged.
 */
#include "text/line_splitting.h"

#include <algorithm>
#include <span>

#include "text/recogniser_cleanup.h"
#include "text/segment_helpers.h"
#include "text/segment_text.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

constexpr std::string_view kBreakMarks[] = {"!", ",", ":", ";", "?", "，", "：", "。", "？", "；", "！"};

bool is_break_word(std::string_view t) {
  return std::find(std::begin(kBreakMarks), std::end(kBreakMarks), t) != std::end(kBreakMarks);
}

bool is_number_word(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_alnum_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Counts runs of letters, digits, apostrophes, hyphens and underscores that hold at least one
// letter: "don't" is one word, "42" is none. Runs do not join across two entries of `words`.
std::size_t latin_word_count(std::span<const WordTimestamp> words) {
  std::size_t n = 0;
  for (const auto& w : words) {
    bool letter = false, in_piece = false;
    for (char c : w.word) {
      const bool part = is_ascii_alnum_byte(c) || c == '\'' || c == '-' || c == '_';
      if (part) {
        in_piece = true;
        letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      } else {
        if (in_piece && letter) ++n;
        in_piece = letter = false;
      }
    }
    if (in_piece && letter) ++n;
  }
  return n;
}

// Judges the clause between the previous break mark and the comma at `i`, even if that earlier
// mark did not cut. Five ideographs or more cut, one to four do not, so "好的，" stays joined to what
// follows. Without ideographs, four Latin words are needed, or none at all.
bool comma_clause_cuts(const std::vector<WordTimestamp>& w, std::size_t i) {
  if (i == 0) return false;
  std::size_t from = 0;
  for (std::size_t k = i; k-- > 0;) {
    if (is_break_word(trim(w[k].word))) {
      from = k + 1;
      break;
    }
  }
  if (from >= i) return false;
  const std::vector<WordTimestamp> clause(w.begin() + static_cast<std::ptrdiff_t>(from),
                                          w.begin() + static_cast<std::ptrdiff_t>(i));
  const std::size_t han = count_cjk_ideographs(clause, 0);
  if (han >= 5) return true;
  if (han >= 1) return false;
  const std::size_t latin = latin_word_count(clause);
  return latin == 0 || latin >= 4;
}

// Needs a word after `i`. White space next to the stop cuts at once; otherwise the next word must
// begin with a capital, so "3", ".", "5" stays together. Single capitals are taken for initials:
// "U", ".", "S" does not cut.
bool full_stop_cuts(const std::vector<WordTimestamp>& w, std::size_t i) {
  const std::string& here = w[i].word;
  const std::string& next = w[i + 1].word;
  if ((!here.empty() && is_white_space(decode_before(here, here.size()).c)) ||
      (!next.empty() && is_white_space(decode_at(next, 0).c)))
    return true;
  const auto n = trim(next);
  if (n.empty() || n[0] < 'A' || n[0] > 'Z') return false;
  if (i > 0) {
    const auto p = trim(w[i - 1].word);
    if (p.size() == 1 && p[0] >= 'A' && p[0] <= 'Z') return false;
  }
  if (n.size() > 1) return true;
  return !(i + 2 < w.size() && trim(w[i + 2].word) == ".");
}

// `words` must not be empty; start and text are taken from it before it is moved into the line.
Segment make_line(const Segment& from, std::vector<WordTimestamp> words, double end) {
  Segment line;
  line.speaker_id = from.speaker_id;
  line.start = words.front().start;
  line.end = end;
  line.text = segments_text(words);
  line.words = std::move(words);
  return line;
}

}  // namespace

bool is_japanese_language(std::string_view language) {
  const auto t = trim(language);
  if (t.empty()) return false;
  const std::string l = to_lower(t);
  for (std::string_view code : {"ja", "jp", "ja-jp", "japanese", "日语", "日文", "日本語"}) {
    if (l == code) return true;
  }
  return false;
}

std::vector<Segment> split_segments_by_comma_with_language(std::vector<Segment> segments, std::string_view language) {
  const bool ja = is_japanese_language(language);
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (auto& seg : segments) {
    if (!seg.words || seg.words->empty()) {
      out.push_back(std::move(seg));
      continue;
    }
    std::vector<WordTimestamp> w;
    if (ja) {
      for (const auto& word : *seg.words) {
        for (auto& piece : split_word_at_punctuation(word)) {
          // Pieces of white space only are dropped, so later indexes refer to `w`, not to the
          // segment's own words.
          if (!trim(piece.word).empty()) w.push_back(std::move(piece));
        }
      }
    } else {
      w = *seg.words;
    }
    const std::size_t n = w.size();
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < n; ++i) {
      const auto t = trim(w[i].word);
      if (is_break_word(t)) {
        // A mark between two digit words belongs to the number, as in "1", ",", "000" or "10",
        // ":", "30".
        if (i > 0 && is_number_word(trim(w[i - 1].word)) && i + 1 < n && is_number_word(trim(w[i + 1].word))) continue;
        if (ja || (t != "," && t != "，") || comma_clause_cuts(w, i)) cuts.push_back(i);
      } else if (t == "." && i + 1 < n) {
        if (full_stop_cuts(w, i)) cuts.push_back(i);
      } else if (ja && t == "、") {
        // Not a cut: the mark becomes a space and keeps its place and times in the line.
        w[i].word.assign(1, ' ');
      }
    }
    if (cuts.empty()) {
      // Japanese words may have been split or blanked above, so text and words are replaced even
      // without a cut.
      if (ja) {
        seg.text = segments_text(w);
        seg.words = std::move(w);
      }
      out.push_back(std::move(seg));
      continue;
    }
    std::size_t r = 0;
    for (std::size_t c : cuts) {
      if (r < c) {
        // The line lasts until the word after the mark starts: with "。" from 0.8 to 1.0 and the
        // next word at 1.2, it ends at 1.2.
        const double end = c + 1 < n ? w[c + 1].start : w[c].end;
        out.push_back(make_line(seg, {w.begin() + static_cast<std::ptrdiff_t>(r), w.begin() + static_cast<std::ptrdiff_t>(c)}, end));
      }
      // Steps over the mark. Two marks in a row leave an empty range, which makes no line.
      r = c + 1;
    }
    if (r < n) {
      out.push_back(make_line(seg, {w.begin() + static_cast<std::ptrdiff_t>(r), w.end()}, w[n - 1].end));
    }
  }
  return out;
}

}  // namespace quorle::text
