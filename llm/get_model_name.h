#pragma once
// The model of an AI task type: the user's choice under "ai_model_config" in
// app.json, else a built-in default.

#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace quorle::llm {

// The built-in model of a task type (trimmed, case-sensitive).
std::string default_model_for_task(std::string_view task_type);

// The model for `task_type` given the value found under "ai_model_config"
// (none when the key is absent). Never fails.
std::string model_for_task_type(const std::optional<json::Json>& config, std::string_view task_type);

// Reads "ai_model_config" from app.json afresh on every call.
Result<std::string> read_ai_model_name(std::string_view task_type);

}  // namespace quorle::llm
