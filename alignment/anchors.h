#pragma once
// Where each manuscript sentence begins in the transcript (its anchor), and
// which transcript words a sentence's units match inside a word window
// (dynamic time warping).

#include <cstddef>
#include <vector>

#include "alignment/units.h"
#include "records/segment.h"

namespace quorle::alignment {

struct SentenceAnchor {
  std::size_t sentence_index = 0;
  std::size_t word_index = 0;
  double score = 0;  // the mean similarity that chose it
  bool operator==(const SentenceAnchor&) const = default;
};

struct DtwStep {
  std::size_t unit_index = 0;  // into the sentence's units
  std::size_t word_index = 0;  // the transcript word holding the matched unit
  double similarity = 0;
  bool operator==(const DtwStep&) const = default;
};

// At most one anchor per sentence, in sentence order. A sentence compares its
// first four units with every unit position of the segment texts from the
// previous anchor's segment on; a mean of 0.6 or more anchors it.
std::vector<SentenceAnchor> find_sentence_anchors(const std::vector<ManuscriptSentence>& sentences,
                                                  const std::vector<Segment>& segments,
                                                  const std::vector<std::size_t>& segment_word_offsets);

// The alignment path of `units` against the units of the words [from, to),
// steps only where a sentence unit met a transcript unit, in increasing order.
std::vector<DtwStep> dtw_align_sentences(const Units& units, const std::vector<Units>& word_units, std::size_t from,
                                         std::size_t to);

}  // namespace quorle::alignment
