#pragma once
// Joining a bilingual result: each source segment gets the two-line text of
// the translated segments that share its identity, not its list position.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/json.h"

namespace quorle::text {

using json::Json;

// "index:N", else "id:N" (integers within the signed 64-bit range), else
// "time:S:E" with start and end to three decimals; none when the segment has
// none of these.
std::optional<std::string> segment_identity_key(const Json& segment);

// The first line and the second line of a text, both trimmed; further lines
// are dropped.
std::pair<std::string, std::string> split_text_tokens(std::string_view text);

// Top over bottom when both are there and differ; else the one that is there.
std::string join_bilingual_text(std::string_view top, std::string_view bottom);

// The source segments in order, each with `text` replaced by its top and
// bottom translations (a missing or blank translation falls back to that line
// of the segment's own text). Entries that are not objects pass unchanged.
std::vector<Json> merge_bilingual_segment_texts(const std::vector<Json>& source, const std::vector<Json>& top,
                                                const std::vector<Json>& bottom);

}  // namespace quorle::text
