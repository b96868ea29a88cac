#pragma once
// One space between an ASCII letter-and-digit run and a neighbouring CJK
// character, in segment texts, word texts and between neighbouring words.
// A number with a unit attached (5G, 3.5mm) reads as part of the CJK text.

#include <string>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

bool is_word_char_at(std::u32string_view chars, std::size_t pos);
bool is_number_with_unit(std::string_view text);
std::string space_alnum_and_cjk(std::string_view text);
std::vector<Segment> space_alnum_and_cjk_in_segments(std::vector<Segment> segments);

}  // namespace quorle::text
