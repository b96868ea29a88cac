/*
 * Gathers the arguments of a subtitle correction, settles which two models to use and runs both
 * stages in one blocking call. Progress goes out as events during the run, and the serialized
 * result or the first error is the answer. The run is stopped through the shared cancel flag,
 * which the dispatcher fills in only when the command's table row carries AiCancel.
 */
#include "app/correction_commands.h"

#include "ai/two_stage_correction.h"
#include "llm/get_model_name.h"
#include "records/progress_event.h"

namespace quorle::app {

Result<Answer> ai_correct_subtitle_v2(Call& call) {
  ai::TwoStageCorrectionInput in;
  in.segments_json = call.arg<std::string>("segmentsJson");
  in.audio_path = call.opt_arg<std::string>("audioPath");
  in.lang = call.opt_arg<std::string>("lang");
  in.endpoint = call.arg<std::string>("endpoint");
  in.api_key = call.arg<std::string>("apiKey");
  in.model = call.arg<std::string>("model");
  const auto detection_model = call.opt_arg<std::string>("detectionModel");
  const auto correction_model = call.opt_arg<std::string>("correctionModel");
  in.api_token = call.arg<std::string>("apiToken");
  in.custom_rules = call.opt_arg<std::string>("customRules");
  in.concurrency_limit = call.opt_arg<std::uint64_t>("concurrencyLimit");
  in.use_custom_llm_endpoint = call.opt_arg<bool>("useCustomLlmEndpoint").value_or(false);

  // A cancel asked for before this run is not meant for it.
  call.ai_cancel->exchange(false);

  // With a custom endpoint the two optional models are passed on as given, even when left out.
  // Otherwise the page's choices are ignored and the names come from settings, where a failed read
  // ends the command before the run starts.
  if (in.use_custom_llm_endpoint) {
    in.detection_model = detection_model;
    in.correction_model = correction_model;
  } else {
    // The maker's proxy runs the models the user picked per task in settings.
    auto discern = llm::read_ai_model_name("discern");
    if (!discern) return fail(discern.error());
    auto correction = llm::read_ai_model_name("correction");
    if (!correction) return fail(correction.error());
    in.detection_model = std::move(*discern);
    in.correction_model = std::move(*correction);
  }

  ai::StageOptions options;
  options.cancel = call.ai_cancel.get();
  // The callback holds the call by reference, so it must not be used once this function has
  // returned.
  options.on_progress = [&call](std::uint64_t current, std::uint64_t total, float percentage) {
    call.emit("ai_correction_progress", progress_event(current, total, percentage));
  };
  auto result = ai::run_two_stage_correction(in, options);
  if (!result) return fail(result.error());
  return Answer{ai::serialize_two_stage_result(*result)};
}

}  // namespace quorle::app
