#pragma once
// Manuscript matching done by the maker's service: the segments and the
// manuscript go up in one request, the matched segments come back as they
// are. No task, no retry; every failure is final.

#include <chrono>
#include <string>
#include <vector>

#include "records/ai_segment.h"
#include "records/result.h"

namespace quorle::alignment {

inline constexpr std::size_t kRemoteManuscriptLimit = 6000;  // characters

struct RemoteMatchOptions {
  std::chrono::milliseconds timeout{360'000};  // the whole exchange
};

Result<std::vector<SegmentOutput>> match_manuscript_remote(const std::vector<SegmentInput>& segments,
                                                           const std::string& api_token,
                                                           const std::string& manuscript,
                                                           const RemoteMatchOptions& options = {});

}  // namespace quorle::alignment
