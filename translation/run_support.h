#pragma once
// What both translation flows share around their model calls: where lines
// and events go, which token goes with a request, the chunk groups and the
// calls of one group made together.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"
#include "records/service.h"
#include "translation/srt_blocks.h"

namespace quorle::translation {

// Sends one progress event; none: the run sends no events (batch runs).
using EmitFn = std::function<void(const std::string& event, const json::Json& payload)>;
// One diagnostic line; none: printed on standard output.
using LogFn = std::function<void(const std::string& line)>;

void log_line(const LogFn& log, const std::string& line);

// The service token travels with a model request only to the maker's own
// proxy (the built-in service origin, or the one API_URL names); the user's
// own endpoint never sees it.
std::string service_token_for(const std::string& endpoint, bool use_custom_llm_endpoint, const std::string& token);

// A limit of 0 could form no group; it counts as 1.
std::size_t group_size(std::optional<std::uint64_t> concurrency_limit);

// Chunk indices 0..count-1 cut into consecutive groups of `size`.
std::vector<std::vector<std::size_t>> index_groups(std::size_t count, std::size_t size);

// The requests all started together and joined; results in request order.
std::vector<Result<LlmReply>> call_together(const std::vector<ChunkRequest>& requests);

// The first `n` characters (code points) of `s`.
std::string first_chars(const std::string& s, std::size_t n);

}  // namespace quorle::translation
