#pragma once
// Two repairs of segment times: cutting a segment that runs into the next
// (page segments, with a zero length for a reversed one), and removing
// overlaps and closing tiny gaps in a finished transcript.

#include <vector>

#include "records/segment.h"
#include "text/line_records.h"

namespace quorle::text {

std::vector<FrontendSegment> fix_abnormal_overlap(std::vector<FrontendSegment> segments);
std::vector<Segment> adjust_timestamp_by_vad(std::vector<Segment> segments);

}  // namespace quorle::text
