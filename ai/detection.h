#pragma once
// The pieces of the detection stage of the two-stage correction: groups of
// segments, the table from a segment back to its position, the model's input
// and prompt, and the reading of its reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/correction.h"
#include "records/result.h"
#include "records/subtitle.h"

namespace quorle::ai {

using CorrectionSegment = SubtitleSegment6;
using DetectionGroup = std::vector<CorrectionSegment>;

// Groups of 30; the last takes the remainder, so it holds 30 to 59 (a list of
// up to 30 is one group).
std::vector<DetectionGroup> group_segments_for_detection(const std::vector<CorrectionSegment>& segments);

// Start and end with three decimals plus the unchanged text.
struct SegmentKey {
  std::string start;
  std::string end;
  std::string text;
  bool operator==(const SegmentKey&) const = default;
};
struct SegmentKeyHash {
  std::size_t operator()(const SegmentKey& k) const;
};
SegmentKey segment_key(const CorrectionSegment& segment);
using SegmentKeyIndex = std::unordered_map<SegmentKey, std::size_t, SegmentKeyHash>;

// Equal keys map to the later position.
SegmentKeyIndex index_segments_by_key(const std::vector<CorrectionSegment>& segments);

// [{"i":0,"t":"..."},...], compact.
std::string detection_input_json(const DetectionGroup& group);

// "en" and "ja" have their own texts; every other code gets the Chinese one.
std::string build_detection_prompt(std::string_view language);

// The reply trimmed, and without its first and last line when it opens with a
// code fence and has at least three lines.
std::string strip_code_fence(std::string_view reply);

// The indices the model named, in reply order, repeats included.
Result<std::vector<std::uint64_t>> parse_suspicious_response(std::string_view reply);

// Positions in the full list of the indices the model named for `group`, in
// reply order; repeats, indices past the group and unknown segments are dropped.
std::vector<std::size_t> map_detection_indices(const DetectionGroup& group, const std::vector<std::uint64_t>& indices,
                                               const SegmentKeyIndex& index);

// The log line (with its line feed) for the sorted, distinct positions.
std::string suspicious_segments_log_line(const std::vector<CorrectionSegment>& segments,
                                         const std::vector<std::size_t>& positions);
void log_suspicious_segments(const std::vector<CorrectionSegment>& segments, const std::vector<std::size_t>& positions);

}  // namespace quorle::ai
