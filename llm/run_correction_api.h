#pragma once
// Hands a whole SRT text to the maker's service for correction or
// translation on the server side, as one multipart form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/correction_service.h"
#include "records/result.h"

namespace quorle::llm {

struct CorrectionCall {
  std::string srt;
  std::string correction_type;  // passed on as "type"
  std::string api_token;        // only in the Authorization header
  std::optional<std::uint32_t> max_line_length{};
  std::optional<std::string> title{};
  std::optional<std::string> correction_rules{};
  std::optional<std::string> top_language{};
  std::optional<std::string> bottom_language{};
  std::optional<std::string> target_lang{};
  std::optional<std::string> manuscript{};
};

// The service may work for minutes before it answers, so the whole exchange
// has no limit; but a dead host or a connection that stops moving does end it.
struct CorrectionCallOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  long low_speed_bytes = 1;                  // fewer bytes per second than this ...
  std::chrono::seconds low_speed_time{600};  // ... for this long ends the call
};

// The form's text parts in the order they are sent; absent arguments are left out.
std::vector<std::pair<std::string, std::string>> correction_form(const CorrectionCall& call);

// The service's result record, or the error text (also printed).
Result<CorrectionResult> run_correction_api(const CorrectionCall& call, const CorrectionCallOptions& options = {});

}  // namespace quorle::llm
