#pragma once
// Hot-word replacement: candidate places found locally, confirmed or rejected
// by a language model in batches of 6 (5 batches at a time, each within a
// time limit), and the confirmed ones written into the segment texts. One
// "hot_words_replace" task with the maker's service per run that has places.
// A batch that fails keeps its places' text; it never fails the run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/hot_word_candidates.h"
#include "ai/hot_word_decisions.h"
#include "records/json.h"
#include "records/result.h"
#include "records/subtitle.h"

namespace quorle::ai {

inline constexpr std::size_t kHotWordBatchSize = 6;
inline constexpr std::size_t kHotWordBatchesAtOnce = 5;
inline constexpr std::chrono::seconds kHotWordBatchTimeLimit{60};

// The instructions for a batch of `n` places, and the stricter ones of the second try.
std::string hot_word_system_prompt(std::size_t n);
std::string hot_word_retry_prompt(std::size_t n);

json::Json hot_word_option_json(const HotWordOption& option, const HotWordCandidate& candidate);
json::Json hot_word_candidate_json(std::size_t index, const HotWordCandidate& candidate);
// {"items":[...]} indented, keys in byte order.
std::string hot_word_user_message(const std::vector<HotWordCandidate>& candidates);

struct HotWordDecisionOutcome {
  std::vector<HotWordReplacement> replacements;  // one per candidate, in order
  std::uint32_t calls = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::string model;
};

struct HotWordBatchResult {
  std::uint64_t batch_index = 0;
  std::vector<HotWordReplacement> replacements;
  std::optional<std::string> error;  // set when the batch fell back
  std::string model;
  std::uint32_t calls = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// The calls go to the maker's proxy, so the bearer is the login token.
struct HotWordCallSettings {
  std::string api_token;
  std::optional<std::string> source;  // "cli" picks the fast model
  std::chrono::seconds time_limit = kHotWordBatchTimeLimit;
};

// At most two model calls: a reply that cannot be read gets one more try with
// the stricter instructions.
Result<HotWordDecisionOutcome> decide_hot_word_replacements(const std::vector<HotWordCandidate>& candidates,
                                                            const HotWordCallSettings& settings,
                                                            const std::atomic<bool>* stop = nullptr);

// Never fails: an error or the time limit gives every place "do not replace".
HotWordBatchResult run_hot_word_batch(const std::vector<HotWordCandidate>& candidates,
                                      const HotWordCallSettings& settings, std::uint64_t batch_index);

// Applied from the end of each text backwards, each only where its span still
// stands; texts change, words and times do not. Gives the count applied.
std::size_t apply_hot_word_decisions(std::vector<SubtitleSegment7>& segments,
                                     const std::vector<HotWordReplacement>& replacements);

struct HotWordReplaceOptions {
  std::atomic<bool>* cancel = nullptr;  // cleared at the start, read between groups
  // (current, total, percentage); none: no progress is reported.
  std::function<void(std::uint64_t, std::uint64_t, float)> on_progress;
  std::chrono::seconds batch_time_limit = kHotWordBatchTimeLimit;
};

struct HotWordReplaceOutput {
  std::vector<SubtitleSegment7> segments;
  std::uint64_t corrected_count = 0;
};

Result<HotWordReplaceOutput> ai_hot_words_replace(const std::string& segments_json, const std::string& api_token,
                                                  const std::vector<HotWordEntry>& entries,
                                                  const std::optional<std::string>& source,
                                                  const HotWordReplaceOptions& options = {});

// {"segments":[...],"corrected_count":N}
std::string hot_words_result_json(const HotWordReplaceOutput& output);

}  // namespace quorle::ai
