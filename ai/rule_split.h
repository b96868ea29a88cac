#pragma once
// Cutting over-long subtitle segments into lines without a language model:
// English before a coordinating conjunction where the pieces fit, everything
// else word by word until a line runs over.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ai/split_measures.h"
#include "records/result.h"

namespace quorle::ai {

struct RuleSplitResult {
  std::vector<Segment> segments;                            // renumbered 0, 1, 2 ...
  std::map<std::uint64_t, std::vector<Segment>> pieces_by_source;  // input id -> its 2+ pieces
  std::map<std::uint64_t, std::uint64_t> source_by_id;      // output id -> input id
};

RuleSplitResult split_segments_by_rules(std::vector<Segment> segments, std::uint32_t max);

// What the split commands answer.
struct SplitResult {
  std::vector<Segment> segments;
  std::uint64_t split_count = 0;
};

// The segments as JSON text in, cut by rules.
Result<SplitResult> split_subtitle_segments(const std::string& segments_json, std::uint32_t max);

// Reads the JSON array of segments the split flows take.
Result<std::vector<Segment>> read_split_segments(const std::string& segments_json);

}  // namespace quorle::ai

namespace quorle::records {

template <>
struct Record<ai::SplitResult> {
  static constexpr std::string_view name = "SplitResult";
  static constexpr auto fields =
      std::tuple{field("segments", &ai::SplitResult::segments), field("split_count", &ai::SplitResult::split_count)};
};

}  // namespace quorle::records
