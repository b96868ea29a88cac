#pragma once
// Recognised segments cut into subtitle lines at the punctuation words the
// recogniser delivered; Japanese words are first cut at marks inside them.

#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// ja, jp, ja-jp, japanese, 日语, 日文, 日本語 after trimming and lower-casing.
bool is_japanese_language(std::string_view language);
std::vector<Segment> split_segments_by_comma_with_language(std::vector<Segment> segments, std::string_view language);

}  // namespace quorle::text
