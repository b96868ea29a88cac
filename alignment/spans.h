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
// While every similarity the sentence meets is 0 or 1 (CJK against CJK), the
// distance is a plain edit distance and its table is kept as bit vectors, 64
// sentence units to a word, which gives the same whole numbers.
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
  // The similarities of every sentence unit to unit text `id`, computed on first use.
  const double* similarities(std::uint32_t id);
  // Whether every similarity of the sentence to the units [first, end) is 0 or 1.
  bool binary_over(std::size_t first_unit, std::size_t end_unit);
  double score(double distance, std::size_t m) const;
  std::size_t unit_offset(std::size_t word) const;
  // One column of the bit-vector table: the sentence (or, reversed, read
  // backwards) against unit text `id`; returns the change of the last cell.
  int advance(std::uint32_t id, bool reversed);

  std::vector<std::string_view> unit_text_;     // by id
  std::vector<char32_t> unit_plain_;            // by id: plain_char of the text
  std::vector<char32_t> sentence_plain_;        // per sentence unit: its plain_char
  std::vector<std::uint32_t> unit_ids_;         // all word units, in word order
  std::vector<std::size_t> word_first_unit_;    // per word, plus the end
  const Units* units_ = nullptr;
  std::uint32_t sentence_ = 0;                  // counts set_sentence calls
  std::vector<std::uint32_t> known_;            // by id: the sentence its entries below are for
  std::vector<double> sim_;                     // ids x units
  std::vector<std::uint64_t> equal_, equal_reversed_;  // ids x blocks: units of similarity 1
  std::size_t blocks_ = 0;
  bool binary_ = true;                          // no similarity met so far lies between 0 and 1
  std::size_t checked_first_ = 0, checked_end_ = 0;  // units whose similarities are known
  std::vector<std::uint64_t> plus_, minus_;     // per block: rows whose cell is 1 more / less than above
  std::vector<double> column_, scores_;
};

}  // namespace quorle::alignment
