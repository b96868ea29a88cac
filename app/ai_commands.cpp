#include "app/ai_commands.h"

#include <algorithm>
#include <limits>

#include "ai/ai_split.h"
#include "ai/split_prompt.h"
#include "records/progress_event.h"

namespace quorle::app {

namespace {

// Lengths past 32 bits mean "no limit" just the same.
std::uint32_t max_line_length(const Call& call) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(call.arg<std::uint64_t>("maxLineLength"), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Result<Answer> split_subtitle(Call& call) {
  auto r = ai::split_subtitle_segments(call.arg<std::string>("segmentsJson"), max_line_length(call));
  if (!r) return fail(r.error());
  return Answer{ai::split_result_json(*r)};
}

// The model calls carry the service token, never the user's own key: they go to
// the maker's proxy. `apiKey` and `from` are read by the table and not used.
Result<Answer> ai_split_subtitle(Call& call) {
  auto r = ai::run_ai_split_subtitle(call.arg<std::string>("segmentsJson"), max_line_length(call),
                                     call.arg<std::string>("apiToken"), call.arg<std::string>("language"),
                                     [&call](std::uint64_t current, std::uint64_t total, float percentage) {
                                       call.emit("ai_split_progress", progress_event(current, total, percentage));
                                     });
  if (!r) return fail(r.error());
  return Answer{std::move(*r)};
}

}  // namespace quorle::app
