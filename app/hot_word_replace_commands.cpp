/*
 * Runs hot word replacement, alone or as part of the local fast correction, inside the command
 * call. Both commands lend the shared cancel flag to the ai code as a raw pointer, which the call
 * keeps alive for the run, and send progress events to the page before the final answer.
 */
#include "app/hot_word_replace_commands.h"

#include "ai/fast_correction_local.h"
#include "ai/hot_word_replace.h"
#include "records/ai_segment.h"
#include "records/progress_event.h"

namespace quorle::app {

// `apiKey` is read by the table and not used: the model calls go to the
// maker's proxy, which gets the login token, never the user's own key.
Result<Answer> ai_hot_words_replace_subtitle_2(Call& call) {
  ai::HotWordReplaceOptions options;
  options.cancel = call.ai_cancel.get();
  options.on_progress = [&call](std::uint64_t current, std::uint64_t total, float percentage) {
    call.emit("ai_hot_words_replace_progress", progress_event(current, total, percentage));
  };
  auto out = ai::ai_hot_words_replace(call.arg<std::string>("segmentsJson"), call.arg<std::string>("apiToken"),
                                      call.arg<std::vector<HotWordEntry>>("hotwords"),
                                      call.opt_arg<std::string>("from"), options);
  if (!out) return fail(out.error());
  return Answer{ai::hot_words_result_json(*out)};
}

Result<Answer> fast_correction_local(Call& call) {
  ai::FastCorrectionLocalArgs args;
  args.segments = call.arg<std::vector<SegmentInput>>("segments");
  args.max_subtitle_length = call.arg<std::uint32_t>("maxSubtitleLength");
  args.api_token = call.arg<std::string>("apiToken");
  args.from = call.arg<std::string>("from");
  args.language = call.arg<std::string>("language");
  args.hotwords = call.opt_arg<std::vector<HotWordEntry>>("hotwords");
  args.cancel = call.ai_cancel.get();
  // The flag outlives a single run, so one left set by an earlier cancel would stop this run at
  // once. It is null when the command's row does not carry AiCancel.
  if (args.cancel) args.cancel->exchange(false);
  // Progress is counted out of 3 steps; from here only the start (0) and the end (3) are sent.
  auto stage = [&call](std::uint64_t current, float percentage, const char* name) {
    call.emit("ai_correction_progress", progress_event(current, 3, percentage, name));
  };
  stage(0, 0.0f, "split");
  auto out = ai::fast_correction_local_flow(args);
  // Sent before the result is checked, so a failed run also ends on step 3, and its error follows
  // as the answer.
  stage(3, 100.0f, "complete");
  if (!out) return fail(out.error());
  return Answer::record(*out);
}

}  // namespace quorle::app
