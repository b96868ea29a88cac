#pragma once
// Reading the model's hot-word decisions. Models wrap JSON in prose, cut it
// off, repeat or drop items, so the reply is read whole, then as its first
// balanced object, then item by item; and a decision only counts when it
// names a hot word the place actually offered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/hot_word_candidates.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::ai {

struct HotWordDecision {
  std::string target;  // "" when absent or not a string
  std::string reason;
  std::uint64_t index = 0;  // the candidate's position in its batch
  bool replace = false;
  bool operator==(const HotWordDecision&) const = default;
};

// One place and what to put there.
struct HotWordReplacement {
  std::string span_text;
  std::string target;  // "" when nothing is to be replaced
  std::string reason;
  std::uint64_t segment_index = 0;
  std::uint64_t start = 0;  // UTF-8 byte offsets in the segment text
  std::uint64_t end = 0;
  bool apply = false;
  bool operator==(const HotWordReplacement&) const = default;
};

inline constexpr std::string_view kIncompleteReplyReason = "LLM 返回非完整 JSON，当前条目已回退为不替换";

// An object with an integer "index" >= 0 and a boolean "replace"; else nothing.
std::optional<HotWordDecision> read_hot_word_decision_item(const json::Json& value);

// The strict check: an items array (or a bare array), every item readable,
// no index twice, exactly `expected` items.
Result<std::vector<HotWordDecision>> validate_hot_word_decisions(const json::Json& value, std::size_t expected);

// Whole text, then first balanced object, then a salvage of complete items
// (indices it lacks below `expected` become "do not replace").
Result<std::vector<HotWordDecision>> parse_hot_word_decisions(std::string_view reply, std::size_t expected);

// The decision against its place: applied only when it names exactly one of
// the place's hot words (by word or alias); the hot word itself is put in.
HotWordReplacement resolve_hot_word_target(const HotWordCandidate& candidate, const HotWordDecision& decision);

}  // namespace quorle::ai
