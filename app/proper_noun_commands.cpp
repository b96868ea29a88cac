#include "app/proper_noun_commands.h"

#include "ai/proper_noun_correction.h"
#include "records/progress_event.h"

namespace quorle::app {

// The model calls go to the maker's proxy with the login token as bearer; the
// user's own `apiKey` is read by the table and never sent there.
Result<Answer> ai_proper_noun_correct_subtitle(Call& call) {
  ai::ProperNounRunOptions options;
  options.cancel = call.ai_cancel;
  options.on_progress = [&call](std::uint64_t current, std::uint64_t total, float percentage) {
    call.emit("ai_correction_progress", progress_event(current, total, percentage));
  };
  auto r = ai::run_proper_noun_correction(call.arg<std::string>("segmentsJson"), call.arg<std::string>("apiKey"),
                                          call.arg<std::string>("apiToken"),
                                          call.opt_arg<std::string>("customRules"), options);
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

}  // namespace quorle::app
