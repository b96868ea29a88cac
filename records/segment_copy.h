#pragma once
// The subtitle segments of a command-line transcription, made from the
// transcription's segments.

#include <vector>

#include "records/ai_segment.h"
#include "records/segment.h"

namespace quorle {

// One `ResultSegment` per segment, in order: text, start and end as they are,
// the word list when there is one (absent stays absent); the speaker is not
// carried over and nothing is dropped, merged or trimmed.
std::vector<ResultSegment> cli_segment_copy(const std::vector<Segment>& segments);

}  // namespace quorle
