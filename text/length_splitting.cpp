/*
 * Cuts overlong segments between words and closes short pauses between neighbours. For each long
 * segment a list of cut positions is collected from conjunctions, marks and length, replaced by a
 * plain greedy split if it is too sparse, sorted, and thinned from the end before lines are made.
 * A cut is the index of the word that opens the next line. Length is measured by the same unit
 * count throughout, in characters or in words depending on the text.
 */
#include "text/length_splitting.h"

#include <algorithm>
#include <string>

#include "text/recogniser_cleanup.h"
#include "text/segment_text.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

bool is_wide(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

bool has_wide(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (is_wide(d.c)) return true;
    i += d.len;
  }
  return false;
}

bool is_cutting_mark(std::string_view t) {
  for (std::string_view m : {"，", "。", "？", "！", "；", "、", "!", ",", ".", ";"}) {
    if (t == m) return true;
  }
  return false;
}

bool is_conjunction(std::string_view t) {
  const std::string l = to_lower(trim(t));
  for (std::string_view c : {"for", "and", "nor", "but", "or", "yet", "so"}) {
    if (l == c) return true;
  }
  return false;
}

bool is_sentence_end(std::string_view t) {
  for (std::string_view m : {"!", ".", "?", "。", "！", "？"}) {
    if (t == m) return true;
  }
  return false;
}

// How much of the tail after a cut would carry meaning on its own line.
std::size_t tail_weight(const std::vector<WordTimestamp>& w, std::size_t from) {
  std::string tail;
  for (std::size_t k = from; k < w.size(); ++k) tail += w[k].word;
  std::size_t q = 0;
  if (has_wide(tail)) {
    for (std::size_t i = 0; i < tail.size();) {
      auto d = decode_at(tail, i);
      if ((d.c >= 0x3400 && d.c <= 0x4DBF) || (d.c >= 0x4E00 && d.c <= 0x9FFF)) ++q;
      i += d.len;
    }
  } else {
    for (std::size_t k = from; k < w.size(); ++k) {
      const auto t = trim(w[k].word);
      if (std::any_of(t.begin(), t.end(), [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); })) ++q;
    }
  }
  return q;
}

}  // namespace

// "你好 world" has wide characters and counts 7, while "so it goes" counts 3. An empty text counts
// 1.
std::size_t text_length_units(std::string_view text) {
  if (has_wide(text)) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
      auto d = decode_at(text, i);
      if (!is_white_space(d.c)) ++n;
      i += d.len;
    }
    return n;
  }
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    const bool space = is_white_space(d.c);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += d.len;
  }
  return std::max<std::size_t>(words, 1);
}

// `words` must not be empty. If a word ends at 2.0 and a closing "。" runs from 2.0 to 2.6, the
// line ends at 2.0; with a mark of 0.3 s, or a comma of any length, it ends with the mark.
double segment_end_from_words(const std::vector<WordTimestamp>& words) {
  const auto& last = words.back();
  if (!is_punctuation_only(last.word)) return last.end;
  for (std::size_t k = words.size() - 1; k-- > 0;) {
    if (is_punctuation_only(words[k].word)) continue;
    if (is_sentence_end(trim(last.word)) && std::max(last.end - last.start, 0.0) > 0.45) return words[k].end;
    return last.end;
  }
  return last.end;
}

std::vector<Segment> process_whisper_result(std::vector<Segment> segments, std::size_t max_length) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (auto& seg : segments) {
    if (text_length_units(seg.text) <= max_length) {
      if (seg.words && !seg.words->empty()) seg.end = segment_end_from_words(*seg.words);
      out.push_back(std::move(seg));
      continue;
    }
    // Without words there is nowhere to cut, so the segment stays whole despite its length.
    if (!seg.words || seg.words->empty()) {
      out.push_back(std::move(seg));
      continue;
    }
    const auto& w = *seg.words;
    const std::size_t n = w.size();
    std::vector<std::size_t> cuts;
    if (!has_wide(seg.text)) {
      // The conjunction opens the new line, and at least two more words must follow it.
      for (std::size_t i = 0; i + 2 < n; ++i) {
        if (is_conjunction(w[i].word)) cuts.push_back(i);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 && is_cutting_mark(trim(w[i].word))) {
        // The mark stays at the end of its line, so the cut goes after it.
        cuts.push_back(i + 1);
        continue;
      }
      // Measures from the cut added last, which may be a conjunction further ahead; the length
      // test is skipped until `i` has passed it. Cuts can therefore be added out of order, hence
      // the sort below.
      const std::size_t s = cuts.empty() ? 0 : cuts.back();
      if (!cuts.empty() && s >= i) continue;
      std::string joined;
      for (std::size_t k = s; k <= i; ++k) {
        if (k > s) joined += ' ';
        joined += w[k].word;
      }
      if (text_length_units(joined) > max_length && i > 0 && i != s) cuts.push_back(i);
    }
    // The greedy split closes a line after the word that takes it over the limit: with a limit of
    // 10 and words of 4 units, the cut falls after the third word.
    if (cuts.size() < 2) {
      std::vector<std::size_t> greedy;
      std::size_t sum = 0;
      for (std::size_t k = 0; k < n; ++k) {
        sum += text_length_units(w[k].word);
        if (sum > max_length && k + 1 < n) {
          greedy.push_back(k + 1);
          sum = 0;
        }
      }
      if (!greedy.empty()) cuts = std::move(greedy);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Drops cuts from the back until the last line has a weight above 2. Earlier cuts need no
    // test, as their tails contain this one. A cut at `n`, after a final mark, goes here too.
    while (!cuts.empty()) {
      const std::size_t c = cuts.back();
      if (c < n && tail_weight(w, c) > 2) break;
      cuts.pop_back();
    }
    if (cuts.empty()) {
      out.push_back(std::move(seg));
      continue;
    }
    // `w` refers to the words inside `seg`, so they are copied and `seg` must not be moved from
    // before the last line is made.
    auto emit = [&](std::size_t from, std::size_t to) {
      Segment line;
      line.speaker_id = seg.speaker_id;
      line.words.emplace(w.begin() + static_cast<std::ptrdiff_t>(from), w.begin() + static_cast<std::ptrdiff_t>(to));
      line.text = segments_text(*line.words);
      line.start = line.words->front().start;
      line.end = segment_end_from_words(*line.words);
      out.push_back(std::move(line));
    };
    std::size_t p = 0;
    for (std::size_t c : cuts) {
      if (p < c && c < n) {
        emit(p, c);
        p = c;
      }
    }
    if (p < n) emit(p, n);
  }
  return out;
}

// With a threshold of 0.5, a segment ending at 1.8 before one starting at 2.0 is extended to 2.0,
// along with its last word. Overlaps and gaps of exactly the threshold stay.
std::vector<Segment> close_segment_gaps(std::vector<Segment> segments, double threshold_seconds) {
  const double t = std::max(threshold_seconds, 0.0);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    auto& prev = segments[i - 1];
    const double next_start = segments[i].start;
    const double gap = next_start - prev.end;
    if (gap > 0 && gap < t) {
      prev.end = next_start;
      if (prev.words && !prev.words->empty()) prev.words->back().end = next_start;
    }
  }
  return segments;
}

}  // namespace quorle::text
