// Manuscript-timed subtitles: each placed sentence becomes one line with the
// manuscript's text and the times of the transcript words it matches.

#include <algorithm>
#include <set>

#include "alignment/anchors.h"
#include "alignment/matching.h"

namespace quorle::alignment {

namespace {

constexpr double kAcceptedStep = 0.35;
constexpr double kWellCovered = 0.7;
constexpr double kPause = 1.0;            // seconds: a pause that ends a line's growth
constexpr double kLongWord = 1.0;         // seconds: a last word longer than this is cut
constexpr double kLongWordKept = 0.15;    // seconds kept of it

struct WordRange {
  std::size_t first, end;
};

// The words a sentence's line covers within its window [first, window_end).
WordRange line_range(const std::vector<DtwStep>& steps, std::size_t unit_count, std::size_t first,
                     std::size_t window_end, const std::vector<const WordTimestamp*>& words) {
  std::size_t lo = window_end, hi = 0;
  std::set<std::size_t> units;
  for (const auto& s : steps) {
    if (s.similarity < kAcceptedStep || s.word_index < first || s.word_index >= window_end) continue;
    lo = std::min(lo, s.word_index);
    hi = std::max(hi, s.word_index);
    units.insert(s.unit_index);
  }
  if (units.empty()) return {first, window_end};
  if (unit_count > 0 && static_cast<double>(units.size()) / static_cast<double>(unit_count) >= kWellCovered)
    return {lo, hi + 1};
  // Poorly covered: from the first matched word on, until a real pause.
  for (std::size_t k = hi + 1; k < window_end; ++k)
    if (words[k]->start - words[k - 1]->end >= kPause) return {lo, k};
  return {lo, window_end};
}

}  // namespace

Result<ManuscriptMatchResult> align_manuscript_to_transcript(std::string_view manuscript,
                                                             const std::vector<Segment>& segments) {
  return within_memory([&]() -> Result<ManuscriptMatchResult> {
    auto prepared = prepare_matching(manuscript, segments, true);
    if (!prepared) return fail(prepared.error());
    const MatchingRun& run = *prepared;
    const auto& words = run.transcript.words;

    ManuscriptMatchResult result;
    double similarity_total = 0;
    std::size_t step_count = 0;
    for (std::size_t k = 0; k < run.sentences.size(); ++k) {
      const auto& span = run.spans[k];
      if (!span || span->first_word >= words.size() || span->first_word >= span->end_word) continue;
      const auto& sentence = run.sentences[k];
      const std::size_t window_end = std::min(words.size(), span->end_word);
      const auto steps = dtw_align_sentences(sentence.units, run.transcript.word_units, span->first_word, window_end);
      for (const auto& s : steps) similarity_total += s.similarity;
      step_count += steps.size();

      const auto range = line_range(steps, sentence.units.size(), span->first_word, window_end, words);
      Segment line;
      line.text = sentence.text;
      auto& copies = line.words.emplace();
      for (std::size_t w = range.first; w < range.end; ++w) copies.push_back(*words[w]);
      auto& last = copies.back();
      if (last.end - last.start > kLongWord) last.end = last.start + kLongWordKept;
      line.start = copies.front().start;
      line.end = last.end;
      result.segments.push_back(std::move(line));
    }

    // Short pauses between lines close: a line runs on to the next one's start.
    for (std::size_t i = 0; i + 1 < result.segments.size(); ++i) {
      auto& line = result.segments[i];
      const double gap = result.segments[i + 1].start - line.end;
      if (gap > 0 && gap < kPause) {
        line.end = result.segments[i + 1].start;
        line.words->back().end = line.end;
      }
    }
    result.confidence = step_count ? similarity_total / static_cast<double>(step_count) : 0.0;
    return result;
  });
}

}  // namespace quorle::alignment
