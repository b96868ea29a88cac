/*
 * Moves words timed by the recogniser onto detected speech spans and rebuilds segments from them.
 * correct_timestamps_by_vad pools the words of all segments, gives each word to at most one span
 * and makes a segment for a span that received text. merge_ascii_word_pieces works inside each
 * segment and folds split Latin or digit pieces together. Both take their text from
 * text_from_words, so a rebuilt segment's text follows its word list. The functions keep no state
 * between calls.
 */
#include "transcription/timestamp_correction.h"

#include <algorithm>
#include <optional>

#include "text/chinese_cleanup.h"
#include "text/recogniser_cleanup.h"
#include "text/utf8.h"

namespace quorle::transcription {
namespace {

// Languages written without spaces between words (and a run that names none, whose
// default is Chinese); every other language gets one space between its words.
bool writes_without_spaces(std::string_view language) {
  std::string l = text::to_lower(text::trim(language));
  // A code also matches with a region after "-" or "_", so "zh-CN" counts as "zh". The separator
  // is required, or "kok" would be taken for "ko".
  for (std::string_view p : {"zh", "ja", "jp", "yue", "ko", "th", "japanese", "chinese", "korean", "thai", "日语",
                             "日文", "日本語", "中文", "韩语", "泰语"})
    if (l == p || (l.size() > p.size() && l.substr(0, p.size()) == p && (l[p.size()] == '-' || l[p.size()] == '_')))
      return true;
  return l.empty();
}

bool ascii_alnum_only(std::string_view s, bool digits, bool letters) {
  for (char c : s) {
    bool d = c >= '0' && c <= '9';
    bool l = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!((digits && d) || (letters && l))) return false;
  }
  // Empty text is refused, though no character in it fails. Bytes of multi-byte UTF-8 characters
  // fall outside the ranges, so any such character refuses the word.
  return !s.empty();
}

}  // namespace

std::string text_from_words(const std::vector<WordTimestamp>& words, std::string_view language) {
  const std::string_view separator = writes_without_spaces(language) ? "" : " ";
  std::string out;
  for (const auto& w : words) {
    std::string_view t = text::trim(w.word);
    if (t.empty()) continue;
    // Added only once there is text, and blank words are skipped before this, so no separator
    // leads, trails or doubles.
    if (!out.empty()) out += separator;
    out += t;
  }
  return text::remove_spaces_between_cjk(text::clean_chinese_transcript_text(out, language));
}

std::vector<Segment> correct_timestamps_by_vad(std::vector<Segment> segments, const std::vector<Span>& spans,
                                               std::string_view language) {
  if (segments.empty() || spans.empty()) return segments;
  std::vector<Span> usable;
  for (const auto& s : spans)
    if (s.second > s.first) usable.push_back(s);
  if (usable.empty()) return segments;
  std::vector<WordTimestamp> pool;
  // Only words go on from here: once any segment has some, a segment without words leaves nothing
  // in the result.
  for (const auto& seg : segments)
    if (seg.words)
      for (const auto& w : *seg.words)
        if (!text::trim(w.word).empty()) pool.push_back(w);
  if (pool.empty()) return segments;
  // Words with equal starts keep their input order, which the joined text depends on.
  std::stable_sort(pool.begin(), pool.end(), [](const auto& a, const auto& b) { return a.start < b.start; });

  std::vector<std::vector<WordTimestamp>> buckets(usable.size());
  for (auto& w : pool) {
    const double mid = (w.start + w.end) * 0.5;
    std::optional<std::size_t> best;
    double best_score = 0;
    for (std::size_t i = 0; i < usable.size(); ++i) {
      auto [s, e] = usable[i];
      double overlap = std::max(0.0, std::min(w.end, e) - std::max(w.start, s));
      bool inside = s - 0.15 <= mid && mid <= e + 0.15;
      if (!(overlap > 0 || inside)) continue;
      // Overlap decides; the small bonus for a midpoint within 0.15 s of the span matters for near
      // ties and for words that overlap nothing. With spans {1, 2} and {2.5, 3}, a word at 2.05 to
      // 2.15 has no overlap but its midpoint 2.1 is inside 2.15, so it scores 0.001 for the first.
      // Equal scores keep the earlier span.
      double score = overlap + (inside ? 0.001 : 0.0);
      if (!best || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    if (!best) {
      // A span starting up to 1.5 s after the midpoint wins over one that ended before it, even a
      // nearer one: with {1, 2} and {4.4, 5}, a midpoint of 3.0 goes to the second. A word that
      // neither loop places is dropped.
      for (std::size_t i = 0; i < usable.size() && !best; ++i) {
        double d = usable[i].first - mid;
        if (d > 0 && d <= 1.5) best = i;
      }
      for (std::size_t i = 0; i < usable.size() && !best; ++i) {
        double d = mid - usable[i].second;
        if (d > 0 && d <= 1.5) best = i;
      }
    }
    if (best) buckets[*best].push_back(std::move(w));
  }

  std::vector<Segment> out;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    auto& b = buckets[i];
    if (b.empty()) continue;
    auto [s, e] = usable[i];
    for (auto& w : b) {
      w.start = std::max(w.start, s);
      w.end = std::min(w.end, e);
      // A word placed ahead of its span would otherwise end before it starts: 3.0 to 3.2 in span
      // {4, 5} clamps to start 4 and end 3.2, and becomes an empty interval at 4.
      if (w.end < w.start) w.end = w.start;
    }
    std::stable_sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
    // Must run before the words are moved into the segment below.
    std::string t = text_from_words(b, language);
    if (text::trim(t).empty()) continue;
    Segment seg;
    seg.text = std::move(t);
    seg.start = s;
    seg.end = e;
    seg.words = std::move(b);
    out.push_back(std::move(seg));
  }
  return out;
}

std::vector<Segment> merge_ascii_word_pieces(std::vector<Segment> segments) {
  for (auto& seg : segments) {
    if (!seg.words) continue;
    std::vector<WordTimestamp> merged;
    auto& words = *seg.words;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (merged.empty() || i == 0) {
        merged.push_back(words[i]);
        continue;
      }
      // Fetched anew in each round, because the push_back below may move the elements of merged.
      WordTimestamp& acc = merged.back();
      const WordTimestamp& next = words[i];
      std::string_view a = text::trim(acc.word), b = text::trim(next.word);
      // Both pieces must be all digits, all letters, or one character each. "A" and "1" fold to
      // "A1", but a following "2" stays apart because "A1" is mixed and longer than one. The gap
      // is measured from the end of what has been folded so far, and overlapping pieces pass too.
      bool folds = !a.empty() && !b.empty() && ascii_alnum_only(a, true, true) && ascii_alnum_only(b, true, true) &&
                   next.start - acc.end <= 0.15 &&
                   ((ascii_alnum_only(a, true, false) && ascii_alnum_only(b, true, false)) ||
                    (ascii_alnum_only(a, false, true) && ascii_alnum_only(b, false, true)) ||
                    (a.size() == 1 && b.size() == 1));
      if (folds) {
        // The append may move the buffer that a views, so a must not be read after this.
        acc.word += std::string(b);
        acc.end = next.end;
        // The first known confidence stands for the whole word; values are not averaged.
        if (!acc.confidence) acc.confidence = next.confidence;
      } else {
        merged.push_back(next);
      }
    }
    // The fixed "ja" joins words without spaces whatever the run's language. This has to come
    // before merged is moved.
    seg.text = text_from_words(merged, "ja");
    if (merged.empty())
      seg.words.reset();
    else
      seg.words = std::move(merged);
  }
  return segments;
}

}  // namespace quorle::transcription
