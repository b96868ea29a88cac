#pragma once
// English proper-noun correction of Chinese subtitles: the lines that mix
// English words with Chinese go to the model in batches of about ten English
// words, ten batches at a time; accepted lines and their term corrections go
// back onto the segments and their words. Word times never change. The run is
// one "ai_proper_noun_correction" task with the maker's service.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/proper_noun_reply.h"
#include "llm/llm.h"
#include "records/correction.h"
#include "records/subtitle.h"

namespace quorle::ai {

struct ProperNounCorrectionResult {
  std::vector<SubtitleSegment6> segments;
  std::uint64_t corrected_count = 0;                     // reply items that carried corrections
  std::vector<std::vector<WordCorrection>> corrections;  // one list per segment, byte offsets
};

struct ProperNounRunOptions {
  // Cleared when the run starts, looked at before each group of calls.
  std::shared_ptr<std::atomic<bool>> cancel;
  // (current, total, percentage) after each batch result.
  std::function<void(std::uint64_t, std::uint64_t, float)> on_progress;
  llm::LlmCallOptions call_options;
};

// One reply item put onto segment `item.index` of `segments` (the caller has
// checked the index). The text changes only when the item's text is what its
// corrections make of it; the words get the corrections either way. Gives
// whether the item counts as corrected.
bool apply_proper_noun_item(std::vector<SubtitleSegment6>& segments,
                            std::vector<std::vector<WordCorrection>>& corrections, const ProperNounItemResult& item);

// The bearer key of the model calls is the login token: they go to the
// maker's proxy. `api_key` is the user's own key and stays unused here.
Result<ProperNounCorrectionResult> run_proper_noun_correction(const std::string& segments_json,
                                                              const std::string& api_key,
                                                              const std::string& api_token,
                                                              const std::optional<std::string>& custom_rules,
                                                              const ProperNounRunOptions& options = {});

}  // namespace quorle::ai

namespace quorle::records {

template <>
struct Record<ai::ProperNounCorrectionResult> {
  using T = ai::ProperNounCorrectionResult;
  static constexpr std::string_view name = "ProperNounCorrectionResult";
  static constexpr auto fields = std::tuple{
      field("segments", &T::segments),
      field("corrected_count", &T::corrected_count),
      field("corrections", &T::corrections),
  };
};

}  // namespace quorle::records
