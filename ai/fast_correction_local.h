#pragma once
// The local fast correction after a transcription: the model line split, then
// the hot-word replacement with the given hot words or the stored ones of the
// text's language. Both steps account their own tasks; the chain adds the
// order, the hand-over between them and its log.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ai_segment.h"
#include "records/hot_word.h"
#include "records/result.h"

namespace quorle::ai {

struct FastCorrectionLocalArgs {
  std::vector<SegmentInput> segments;
  std::uint32_t max_subtitle_length = 0;
  std::string api_token;  // task accounting and, on the maker's proxy, the bearer key
  std::string from;       // only printed
  std::string language;   // for the line split only
  std::optional<std::vector<HotWordEntry>> hotwords;
  std::atomic<bool>* cancel = nullptr;
};

// The final segments, ids "0", "1", ... ; no partial result on failure.
Result<std::vector<SegmentInput>> fast_correction_local_flow(const FastCorrectionLocalArgs& args);

}  // namespace quorle::ai
