#pragma once
// The texts of a chat reply given as a list of content parts.

#include <cstddef>
#include <optional>
#include <string>

#include "records/json.h"

namespace quorle::text {

// From position `pos` of `parts` on: the text of the next part that has one
// (`text`, else `content`, else `value`, the first of them that is a string;
// an empty one skips the part), with `pos` moved past that part. None when the
// array is exhausted; elements that are not objects are skipped.
std::optional<std::string> next_content_part_text(const json::Json& parts, std::size_t& pos);

}  // namespace quorle::text
