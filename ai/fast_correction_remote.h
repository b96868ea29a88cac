#pragma once
// Fast correction done by the maker's service: the segments go up in one
// request and come back corrected. No task, no model call of our own, no
// retry: every failure is final and reported as it happened.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "records/ai_segment.h"
#include "records/result.h"

namespace quorle::ai {

struct FastCorrectionCall {
  std::vector<SegmentInput> segments;
  std::uint32_t max_subtitle_length = 0;
  std::string api_token;  // only in the Authorization header
  std::string from;       // passed on as it is
};

struct FastCorrectionOptions {
  std::chrono::milliseconds timeout{180'000};  // the whole request
};

// The request body as sent: compact, keys segments, maxSubtitleLength, from.
std::string fast_correction_body(const FastCorrectionCall& call);

Result<std::vector<SegmentOutput>> fast_correction_remote(const FastCorrectionCall& call,
                                                          const FastCorrectionOptions& options = {});

}  // namespace quorle::ai
