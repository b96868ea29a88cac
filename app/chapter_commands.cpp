/*
 * Turns the call's arguments into one chapter request, runs it to the end and answers with the
 * resulting record or the generator's error.
 */
#include "app/chapter_commands.h"

#include "ai/chapters.h"
#include "records/progress_event.h"

namespace quorle::app {

using std::string;

Result<Answer> generate_chapters(Call& call) {
  ai::GenerateChaptersInput in;
  in.segments_json = call.arg<string>("segmentsJson");
  in.prompt = call.arg<string>("prompt");
  in.llm.api_token = call.arg<string>("apiToken");
  in.llm.endpoint = call.opt_arg<string>("endpoint");
  in.llm.api_key = call.opt_arg<string>("apiKey");
  in.llm.model = call.opt_arg<string>("model");
  in.llm.use_custom_llm_endpoint = call.opt_arg<bool>("useCustomLlmEndpoint");
  in.llm.concurrency_limit = call.opt_arg<std::uint64_t>("concurrencyLimit");
  in.cancel_flag = call.ai_cancel;
  // The callback holds call by reference, so it must not run after this function has returned.
  in.progress = [&call](std::uint64_t current, std::uint64_t total, float percentage) {
    call.emit("chapter_progress", progress_event(current, total, percentage));
  };
  // The input is moved away here, so in must not be read afterwards.
  auto r = ai::generate_chapters(std::move(in));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

}  // namespace quorle::app
