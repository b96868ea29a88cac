/*
 * Unpacks the named arguments of the model and accounting calls, hands them to the llm functions
 * and wraps what comes back. No state is kept between calls: the handlers that end a task take its
 * id from the caller as taskId, and the API token likewise comes with each call that needs one.
 * Arguments read with opt_arg are passed on as they are, with no default filled in here.
 */
#include "app/llm_commands.h"

#include "llm/ai_task.h"
#include "llm/get_llm_models.h"
#include "llm/get_model_name.h"
#include "llm/llm.h"
#include "llm/run_correction_api.h"
#include "llm/run_log.h"

namespace quorle::app {

using std::string;

Result<Answer> run_llm(Call& call) {
  // The arguments go by position and most are strings, so two swapped ones would still compile;
  // keep them in the order call_llm_api declares.
  auto reply = llm::call_llm_api(call.arg<string>("endpoint"), call.arg<string>("apiKey"), call.arg<string>("model"),
                                 call.arg<string>("prompt"), call.arg<string>("text"), call.opt_arg<string>("format"),
                                 call.opt_arg<string>("authToken"), call.opt_arg<bool>("thinking"));
  if (!reply) return fail(reply.error());
  return Answer::record(*reply);
}

Result<Answer> get_model_name(Call& call) {
  auto model = llm::read_ai_model_name(call.arg<string>("taskName"));
  if (!model) return fail(model.error());
  return Answer::value(*model);
}

Result<Answer> start_task(Call& call) {
  auto id =
      llm::start_ai_task(call.arg<string>("apiToken"), call.arg<string>("taskType"), call.opt_arg<string>("modelName"));
  if (!id) return fail(id.error());
  return Answer::value(*id);
}

Result<Answer> end_task_success(Call& call) {
  // Four 32-bit counts follow one another here (calls, input tokens, output tokens, asrTime), and
  // the compiler won't notice if they change places. The segments stay raw Json.
  auto ok = llm::end_ai_task(call.arg<string>("apiToken"), call.arg<string>("taskId"), call.arg<string>("taskType"),
                             call.arg<std::vector<Json>>("segments"), call.arg<std::uint32_t>("callNums"),
                             call.arg<std::uint32_t>("inputTokens"), call.arg<std::uint32_t>("outputTokens"),
                             call.arg<std::uint32_t>("asrTime"), call.arg<string>("modelName"));
  if (!ok) return fail(ok.error());
  return Answer::value(*ok);
}

Result<Answer> end_task_failed(Call& call) {
  auto ok =
      llm::end_ai_task_failed(call.arg<string>("apiToken"), call.arg<string>("taskId"), call.arg<string>("error"));
  // A failure here means the report did not go through; the task's own error is just the text
  // being reported.
  if (!ok) return fail(ok.error());
  return Answer::value(*ok);
}

Result<Answer> run_log(Call& call) {
  RunLogRequest req;
  req.task_type = call.arg<string>("taskType");
  req.start_time = call.arg<string>("startTime");
  req.end_time = call.arg<string>("endTime");
  // The duration is taken from the caller and is neither computed from nor compared with the start
  // and end times.
  req.duration_ms = call.arg<std::uint64_t>("durationMs");
  req.remark = call.opt_arg<string>("remark");
  req.status = call.arg<string>("status");
  // The llm:: prefix is needed, since a plain run_log would find this handler first.
  auto r = llm::run_log(call.arg<string>("apiToken"), req);
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> get_llm_models(Call&) {
  auto models = llm::get_llm_models();
  if (!models) return fail(models.error());
  // The llm code supplies its own JSON conversion for this reply, so the Answer is built from that
  // directly.
  return Answer{llm::supported_models_response_to_json(*models)};
}

Result<Answer> run_correction_api(Call& call) {
  llm::CorrectionCall c;
  c.srt = call.arg<string>("srt");
  c.correction_type = call.arg<string>("correctionType");
  c.api_token = call.arg<string>("apiToken");
  c.max_line_length = call.opt_arg<std::uint32_t>("maxLineLength");
  c.title = call.opt_arg<string>("title");
  c.correction_rules = call.opt_arg<string>("correctionRules");
  c.top_language = call.opt_arg<string>("topLanguage");
  c.bottom_language = call.opt_arg<string>("bottomLanguage");
  c.target_lang = call.opt_arg<string>("targetLang");
  c.manuscript = call.opt_arg<string>("manuscript");
  auto result = llm::run_correction_api(c);
  if (!result) return fail(result.error());
  return Answer::record(*result);
}

}  // namespace quorle::app
