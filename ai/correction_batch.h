#pragma once
// The correction stage's pieces: windows of context around the flagged
// segments, the prompt, one batch call and the reading of its reply. Every
// position the model names is checked against the batch before it is used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/correction_settings.h"
#include "ai/detection.h"
#include "llm/llm.h"
#include "records/correction.h"
#include "records/result.h"

namespace quorle::ai {

// One window of consecutive segments holding at least one flagged segment.
struct CorrectionBatch {
  std::vector<DetectionSegmentItem> segments;  // the whole window, i from 0
  std::vector<std::uint64_t> suspect_indices;  // window positions, ascending
  std::uint64_t batch_start_index = 0;         // list position of the window's first segment
};

inline constexpr std::size_t kCorrectionWindow = 120;

// Windows of 120 from the start (the last ends at the list's end); windows
// without a flagged position give no batch. `flagged` is ascending.
std::vector<CorrectionBatch> build_correction_batches(const std::vector<CorrectionSegment>& segments,
                                                      const std::vector<std::size_t>& flagged);

// The language's instructions, then the batch as indented JSON.
std::string build_correction_prompt(const CorrectionBatch& batch, std::string_view language);

// The corrected segments the reply names; only flagged positions of the batch
// count. Correction offsets are characters of the text before correction.
Result<std::vector<CorrectedSegmentItem>> parse_correction_batch(std::string_view reply, const CorrectionBatch& batch);

// The correction for `wrong` -> `correct` in `text`, both trimmed; none when
// either is empty or they are equal. A wrong text that does not occur gives
// start 0.
std::optional<WordCorrection> locate_correction(std::string_view text, std::string_view wrong,
                                                std::string_view correct);

// Japanese runs ask for simplified Han; a model that slips gets converted.
std::string to_simplified_for_japanese(std::string_view text, std::string_view language);

// The batch log line, with its line feed.
std::string corrected_batch_log_line(const CorrectionBatch& batch, const std::vector<CorrectedSegmentItem>& items);

struct CorrectedBatch {
  std::vector<CorrectedSegmentItem> items;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// One request to the correction model; logs the items it read.
Result<CorrectedBatch> correct_suspicious_batch(const CorrectionBatch& batch, const TwoStageLlmSettings& settings,
                                                std::string_view language, const llm::LlmCallOptions& options = {});

}  // namespace quorle::ai
