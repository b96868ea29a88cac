#include "records/segment_copy.h"

namespace quorle {

std::vector<ResultSegment> cli_segment_copy(const std::vector<Segment>& segments) {
  std::vector<ResultSegment> out;
  out.reserve(segments.size());
  for (const Segment& s : segments) out.push_back(ResultSegment{s.start, s.end, s.text, s.words});
  return out;
}

}  // namespace quorle
