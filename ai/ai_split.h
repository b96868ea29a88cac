#pragma once
// Language-model line splitting: the rule split first, then one model call per
// segment the rules had to cut, the model's lines mapped back onto the words.
// Where a call fails or its lines do not fit the words, the rule lines stay.
// The run is one "ai_split" task with the maker's service.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ai/rule_split.h"
#include "llm/llm.h"
#include "records/service.h"

namespace quorle::ai {

struct AiSplitItem {
  std::string request_json;  // {"max_length":N,"text":"..."}
  std::vector<Segment> pieces;
  std::uint64_t segment_id = 0;
  std::vector<Word> words;
};

struct SplitCallResult {
  Result<LlmReply> reply;
  std::vector<Segment> pieces;
  std::uint64_t segment_id = 0;
  std::vector<Word> words;
};

std::vector<AiSplitItem> build_split_items(const std::map<std::uint64_t, std::vector<Segment>>& cut,
                                           std::uint32_t max_line_length);

// The bearer is the service token: the proxy is the maker's host.
SplitCallResult request_split_lines(const AiSplitItem& item, const std::string& system_prompt,
                                    const std::string& api_token, const llm::LlmCallOptions& options = {});

std::vector<json::Json> segments_to_json_values(const std::vector<Segment>& segments);

// HH:MM:SS,mmm; negative times print as zero.
std::string format_split_time(double seconds);

struct AiSplitOptions {
  const std::atomic<bool>* cancel = nullptr;  // looked at before each chunk
  // (current, total, percentage); set by the command, which also drops the per-line log.
  std::function<void(std::uint64_t, std::uint64_t, float)> on_progress;
  llm::LlmCallOptions call_options;
};

struct AiSplitOutput {
  std::vector<Segment> segments;
  std::uint64_t split_count = 0;
  // Of the split_count sentences, those that kept their rule lines: the call
  // failed or its lines did not fit the words.
  std::uint64_t fallback_count = 0;
};

inline constexpr std::size_t kSplitChunk = 10;
inline constexpr std::string_view kCancelled = "用户取消执行";

Result<AiSplitOutput> ai_split_segments(const std::string& segments_json, const std::string& api_token,
                                        const std::string& language, std::uint32_t max_line_length,
                                        const AiSplitOptions& options = {});

// The command's run: progress events instead of a cancel flag; the reply
// text, the split commands' answer with fallback_count added.
Result<std::string> run_ai_split_subtitle(const std::string& segments_json, std::uint32_t max_line_length,
                                          const std::string& api_token, const std::string& language,
                                          std::function<void(std::uint64_t, std::uint64_t, float)> on_progress);

}  // namespace quorle::ai

namespace quorle::records {

template <>
struct Record<ai::AiSplitOutput> {
  static constexpr std::string_view name = "AiSplitResult";
  static constexpr auto fields =
      std::tuple{field("segments", &ai::AiSplitOutput::segments), field("split_count", &ai::AiSplitOutput::split_count),
                 field("fallback_count", &ai::AiSplitOutput::fallback_count)};
};

}  // namespace quorle::records
