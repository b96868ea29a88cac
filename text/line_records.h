#pragma once
// Conversions between the page's segments and transcript segments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ai_segment.h"
#include "records/segment.h"
#include "records/subtitle.h"

namespace quorle::text {

// Page segments as transcript segments: every segment gets a word list, a
// word's text is its text, else its word; ids and punctuation are dropped.
std::vector<Segment> segments_from_frontend(const std::vector<FrontendSegment>& segments);
// Back to the page with ids "0", "1", ...; words carry their text only.
std::vector<FrontendSegment> segments_to_frontend(const std::vector<Segment>& segments);

}  // namespace quorle::text
