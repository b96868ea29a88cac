#pragma once
// The payload of the page's step-counting progress events
// ({"current", "total", "percentage"[, "stage"]}).

#include <cstdint>
#include <string_view>

#include "records/json.h"

namespace quorle {

// The percentage is written as the double nearest the float's shortest text,
// so an event reads 83.33333, not the float's exact binary value.
json::Json progress_event(std::uint64_t current, std::uint64_t total, float percentage);
json::Json progress_event(std::uint64_t current, std::uint64_t total, float percentage, std::string_view stage);

}  // namespace quorle
