#pragma once
// Spaces between CJK text and English words or numbers: one space between a
// CJK character and a Latin word or number, none between CJK characters, none
// after an opening bracket or quote or before closing punctuation.

#include <string>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// " " or "" between two neighbouring characters.
std::string space_between(char32_t prev, char32_t next);
// " " or "" between two texts, judged on their facing non-whitespace characters.
std::string space_between_texts(std::string_view left, std::string_view right);
std::string collapse_spaces_between_cjk(std::string_view text);
// New word texts; the separating space sits at the end of the earlier word.
std::vector<WordTimestamp> format_spaces_between_english_and_cjk(std::vector<WordTimestamp> words);
std::string join_word_texts(const std::vector<WordTimestamp>& words);
std::vector<Segment> format_segments_spacing(std::vector<Segment> segments);

}  // namespace quorle::text
