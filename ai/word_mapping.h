#pragma once
// Carries a model's subtitle lines back onto the timed words of a sentence:
// every group is a run of the input words, untouched, so no time is invented.
// Anything that cannot be mapped gives one group with all words.

#include <cstdint>
#include <string>
#include <vector>

#include "ai/split_measures.h"

namespace quorle::ai {

std::vector<std::vector<Word>> split_words_by_ai_lines(const std::vector<Word>& words,
                                                       const std::vector<std::string>& lines, std::uint32_t max,
                                                       const std::string& language);

// Prints the groups with their lengths; gives their number.
std::size_t log_split_pieces(const std::vector<std::vector<Word>>& groups);

}  // namespace quorle::ai
