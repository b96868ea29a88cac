#pragma once
// Per-word steps applied across segment lists when words change shape or text.

#include "ai/split_measures.h"
#include "records/segment.h"

namespace quorle::ai {

// The recogniser's probability wins over its confidence; punctuation is dropped.
WordTimestamp word_level_to_timestamp(const Word& w);
WordTimestamp trim_word_text(WordTimestamp w);
WordTimestamp collapse_word_spaces(WordTimestamp w);

}  // namespace quorle::ai
