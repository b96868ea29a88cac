#pragma once
// Corrected segments as the service's task end carries them.

#include <vector>

#include "records/json.h"
#include "records/subtitle.h"

namespace quorle::ai {

// Generic JSON objects (keys in ascending order, six-key words); a time that
// is not finite is null.
std::vector<json::Json> subtitle_segments_to_values(const std::vector<SubtitleSegment6>& segments);

}  // namespace quorle::ai
