#pragma once
// What the line-splitting exchange with a language model needs: the system
// prompt per language, the model, the reading of the reply, the reply text of
// the split commands.

#include <cstdint>
#include <string>
#include <vector>

#include "ai/rule_split.h"

namespace quorle::ai {

// Codes compared exactly: "zh-cn" is not Chinese.
std::string build_split_prompt(std::uint32_t max_line_length, const std::string& language);

inline std::string default_split_model() { return "qwen3.5-flash"; }

// The reply as a JSON array of lines; anything else gives no lines.
std::vector<std::string> parse_ai_split_lines(const std::string& reply);
std::vector<std::string> collect_trimmed_strings(const json::Json& array);

// Compact, keys in declaration order, absent values and non-finite numbers as null.
std::string split_result_json(const SplitResult& result);

}  // namespace quorle::ai
