#pragma once
// AI task accounting with the maker's service: an operation opens a task
// before its first model call and ends it with its call count and token usage,
// or as failed with its error text. Plain exchanges: no retry, no state, no
// log lines; whether an operation goes on without a task is its own choice.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::llm {

struct ServiceCallOptions {
  std::chrono::milliseconds timeout{30'000};  // whole exchange, connect to last body byte
};

// The task calls' HTTP settings: the defaults, but never a proxy, so the
// calls go straight to the service host whatever the environment says.
platform::http::Options build_service_http_client(std::chrono::milliseconds timeout);

// The task id as decimal text.
Result<std::string> start_ai_task(const std::string& token, const std::string& task_type,
                                  const std::optional<std::string>& model_name, const ServiceCallOptions& options = {});

// The service's success flag; false is a value, not an error.
Result<bool> end_ai_task(const std::string& token, const std::string& task_id, const std::string& task_type,
                         const std::vector<json::Json>& segments, std::uint32_t call_nums, std::uint32_t input_tokens,
                         std::uint32_t output_tokens, std::uint32_t asr_time, const std::string& model_name,
                         const ServiceCallOptions& options = {});

Result<bool> end_ai_task_failed(const std::string& token, const std::string& task_id, const std::string& error,
                                const ServiceCallOptions& options = {});

}  // namespace quorle::llm
