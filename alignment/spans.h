#pragma once
// Which transcript words each manuscript sentence covers. Anchors pin some
// sentences to words; the sentences between two anchors share the words
// between them by a search that maximises their summed match score.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alignment/anchors.h"
#include "alignment/units.h"

namespace quorle::alignment {

// The flat word indices [first_word, end_word) of one sentence.
struct SentenceSpan {
  std::size_t first_word = 0;
  std::size_t end_word = 0;
  bool operator==(const SentenceSpan&) const = default;
};
using SpanList = std::vector<std::optional<SentenceSpan>>;  // one per sentence

SpanList assign_sentence_times(std::size_t sentence_count, const std::vector<SentenceAnchor>& anchors,
                               std::size_t word_count, const std::vector<ManuscriptSentence>& sentences,
                               const std::vector<Units>& word_units);

// Gives each untimed sentence with units the free gap between its timed
// neighbours; a gap just filled counts as timed for the next sentence.
void fill_unmatched_gaps(const std::vector<ManuscriptSentence>& sentences, SpanList& spans, std::size_t word_count);

// The match score of a sentence over a span of words: 1 - weighted edit
// distance / longer length, clamped to [0, 1]. The search needs it for every
// start and many ends, so one edit-distance table serves all ends of a start,
// and one table over the reversed units serves all starts of a fixed end.
class SpanScorer {
 public:
  explicit SpanScorer(const std::vector<Units>& word_units);

  // Whether any unit of the sentences is alike (similarity above 0) to any
  // unit of the words [first_word, end_word).
  bool any_alike(const std::vector<const Units*>& sentence_units, std::size_t first_word, std::size_t end_word) const;

  void set_sentence(const Units& units);
  // Entry i: the score of [from, from + i + 1), for i below `count`.
  const std::vector<double>& ends_after(std::size_t from, std::size_t count);
  // Entry i: the score of [first + i, end), for first + i below `end`.
  const std::vector<double>& starts_before(std::size_t first, std::size_t end);

 private:
  double similarity(std::size_t i, std::uint32_t id);
  double score(double distance, std::size_t m) const;
  std::size_t unit_offset(std::size_t word) const;

  std::vector<std::string_view> unit_text_;     // by id
  std::vector<std::uint32_t> unit_ids_;         // all word units, in word order
  std::vector<std::size_t> word_first_unit_;    // per word, plus the end
  const Units* units_ = nullptr;
  std::vector<double> sim_;                     // units x ids, NaN until asked
  std::vector<double> column_, scores_;
};

}  // namespace quorle::alignment
