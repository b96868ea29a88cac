#pragma once
// Hot-word items as the user adds them: the word trimmed, its pinyin and
// initials when it is Chinese, and its aliases cleaned up.

#include <string>
#include <vector>

#include "records/hot_word.h"

namespace quorle::ai {

// Trimmed, blanks dropped, first of equal strings kept, order kept.
std::vector<std::string> unique_trimmed_strings(const std::vector<std::string>& list);

HotWordItem build_hot_word_item(const std::string& word, const std::vector<std::string>& aliases);

// One item per distinct trimmed, non-empty word; the first input of a word wins.
std::vector<HotWordItem> add_hot_words_batch(const std::vector<BatchHotWordInput>& inputs);

}  // namespace quorle::ai
