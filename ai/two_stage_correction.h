#pragma once
// The two-stage correction of a subtitle list: a detection model names the
// segments that look misrecognised, then a correction model rewrites those in
// windows of context, and each segment's words are re-aligned to its text.
// Each stage is one task with the maker's service unless the user's own
// endpoint is used. Requests go out in fixed groups (10 detection, 4
// correction); the cancel flag is looked at between groups only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/correction_batch.h"
#include "ai/correction_settings.h"
#include "ai/detection.h"
#include "ai/segment_values.h"
#include "llm/llm.h"
#include "records/correction.h"
#include "records/result.h"

namespace quorle::ai {

using CorrectionStageStats = CorrectionStageUsage;

// Token sums stop at the 32-bit maximum instead of wrapping.
void add_usage(CorrectionStageStats& stats, std::uint32_t input_tokens, std::uint32_t output_tokens);

// (current, total, percentage).
using CorrectionProgress = std::function<void(std::uint64_t, std::uint64_t, float)>;

struct StageOptions {
  const std::atomic<bool>* cancel = nullptr;  // looked at before each group
  CorrectionProgress on_progress;
  llm::LlmCallOptions call_options;  // its cancel is the stage's own
};

inline constexpr std::size_t kDetectionGroup = 10;
inline constexpr std::size_t kCorrectionGroup = 4;
inline constexpr std::string_view kCorrectionCancelled = "用户取消执行";

struct DetectedGroup {
  std::vector<std::size_t> positions;  // in reply order, no repeats
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// One detection request. Custom rules, when not blank, are the whole system prompt.
Result<DetectedGroup> detect_suspicious_segments(const DetectionGroup& group, const SegmentKeyIndex& index,
                                                 std::string_view language, const TwoStageLlmSettings& settings,
                                                 const std::optional<std::string>& custom_rules,
                                                 const llm::LlmCallOptions& options = {});

// One item per distinct suspicious index, ascending; indices past the end of
// `segments` give none.
std::vector<CorrectionSegmentItem> suspicious_segment_items(const std::vector<SubtitleSegment6>& segments,
                                                            std::vector<std::uint64_t> indices);

struct DetectionOutcome {
  std::vector<std::size_t> flagged;  // ascending, distinct
  CorrectionStageStats stats;
  std::uint64_t groups = 1;  // the progress total, at least 1
};

Result<DetectionOutcome> run_detection_stage(const std::vector<CorrectionSegment>& segments, std::string_view language,
                                             const TwoStageLlmSettings& settings,
                                             const std::optional<std::string>& custom_rules,
                                             const StageOptions& options);

struct CorrectionOutcome {
  std::vector<CorrectionSegment> segments;  // texts replaced, words re-aligned
  std::vector<std::vector<WordCorrection>> corrections;
  std::uint64_t corrected_count = 0;
  CorrectionStageStats stats;
};

// The correction requests and their application; the given segments are left
// as they are, so a failed stage changes nothing.
Result<CorrectionOutcome> run_correction_stage(const std::vector<CorrectionSegment>& segments,
                                               const std::vector<std::size_t>& flagged,
                                               const std::vector<CorrectionBatch>& batches, std::string_view language,
                                               const TwoStageLlmSettings& settings, const StageOptions& options);

// Applies the corrections the model returned to the flagged segments (later
// entries for one segment win), then re-aligns the words of every segment.
CorrectionOutcome apply_segment_corrections(std::vector<CorrectionSegment> segments,
                                            const std::vector<std::size_t>& flagged,
                                            std::vector<CorrectedSegmentItem> corrected);

// Words re-aligned to each segment's text; with `fill_single_word`, a lone
// word without text takes the segment text.
std::vector<CorrectionSegment> resync_segments(std::vector<CorrectionSegment> segments, bool fill_single_word);

struct TwoStageCorrectionInput {
  std::string segments_json;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string api_token;
  std::optional<std::string> audio_path;  // accepted, not used
  std::optional<std::string> lang;
  std::optional<std::string> detection_model;
  std::optional<std::string> correction_model;
  std::optional<std::string> custom_rules;
  std::optional<std::uint64_t> concurrency_limit;  // accepted, not used: the groups are fixed
  bool use_custom_llm_endpoint = false;
};

struct TwoStageCorrectionResult {
  std::vector<CorrectionSegment> segments;
  std::uint64_t corrected_count = 0;
  std::vector<std::vector<WordCorrection>> corrections;
  std::vector<CorrectionSegmentItem> suspicious_segments;
  CorrectionStats stats;
};

Result<TwoStageCorrectionResult> run_two_stage_correction(const TwoStageCorrectionInput& input,
                                                          const StageOptions& options);

// Compact JSON, members in declaration order.
std::string serialize_two_stage_result(const TwoStageCorrectionResult& result);

}  // namespace quorle::ai

namespace quorle::records {

template <>
struct Record<ai::TwoStageCorrectionResult> {
  using T = ai::TwoStageCorrectionResult;
  static constexpr std::string_view name = "TwoStageCorrectionResult";
  static constexpr auto fields = std::tuple{
      field("segments", &T::segments),
      field("corrected_count", &T::corrected_count),
      field("corrections", &T::corrections),
      field("suspicious_segments", &T::suspicious_segments),
      field("stats", &T::stats),
  };
};

}  // namespace quorle::records
