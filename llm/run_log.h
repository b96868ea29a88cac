#pragma once
// Reports one run of an operation to the maker's service.

#include <chrono>
#include <string>

#include "records/result.h"
#include "records/service.h"

namespace quorle::llm {

struct RunLogOptions {
  std::chrono::milliseconds timeout{10'000};  // whole exchange
};

// Nothing when the service took the report; its "message" (or "未知错误")
// when it answered "success" false.
Result<void> run_log(const std::string& token, const RunLogRequest& request, const RunLogOptions& options = {});

// Posts a report whose body the caller has written already; best effort, so
// the reply and any failure are dropped.
void post_run_log(const std::string& token, std::string body, const RunLogOptions& options = {});

}  // namespace quorle::llm
