#include "app/translation_commands.h"

#include "llm/get_model_name.h"
#include "translation/ai_bilingual.h"
#include "translation/ai_translation.h"

namespace quorle::app {

using std::string;

namespace {

// The user's own endpoint names its model; otherwise the model is the one
// configured for translation, whatever the page sent.
Result<string> settle_model(Call& call, bool use_custom) {
  if (use_custom) return call.arg<string>("model");
  return llm::read_ai_model_name("translation");
}

translation::EmitFn emitter(Call& call) {
  return [&call](const string& event, const Json& payload) { call.emit(event, payload); };
}

}  // namespace

Result<Answer> translate_subtitle(Call& call) {
  translation::TranslateSrtInput in;
  in.srt_content = call.arg<string>("srtContent");
  in.target_language = call.arg<string>("targetLanguage");
  in.endpoint = call.arg<string>("endpoint");
  in.api_key = call.arg<string>("apiKey");
  in.api_token = call.arg<string>("apiToken");
  in.task_type = call.arg<string>("taskType");
  in.concurrency_limit = call.opt_arg<std::uint64_t>("concurrencyLimit");
  in.custom_prompt = call.opt_arg<string>("customPrompt");
  in.use_custom_llm_endpoint = call.opt_arg<bool>("useCustomLlmEndpoint").value_or(false);
  auto model = settle_model(call, in.use_custom_llm_endpoint);
  if (!model) return fail(model.error());
  in.model = *model;
  in.cancel_flag = call.ai_cancel;
  in.emit = emitter(call);
  auto r = translation::translate_srt(std::move(in));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

Result<Answer> translate_bilingual_subtitle(Call& call) {
  translation::TranslateBilingualInput in;
  in.srt_content = call.arg<string>("srtContent");
  in.source_language = call.arg<string>("sourceLanguage");
  in.top_language = call.arg<string>("topLanguage");
  in.bottom_language = call.arg<string>("bottomLanguage");
  in.endpoint = call.arg<string>("endpoint");
  in.api_key = call.arg<string>("apiKey");
  in.api_token = call.arg<string>("apiToken");
  in.task_type = call.arg<string>("taskType");
  in.concurrency_limit = call.opt_arg<std::uint64_t>("concurrencyLimit");
  in.top_custom_prompt = call.opt_arg<string>("topCustomPrompt");
  in.bottom_custom_prompt = call.opt_arg<string>("bottomCustomPrompt");
  in.use_custom_llm_endpoint = call.opt_arg<bool>("useCustomLlmEndpoint").value_or(false);
  auto model = settle_model(call, in.use_custom_llm_endpoint);
  if (!model) return fail(model.error());
  in.model = *model;
  in.cancel_flag = call.ai_cancel;
  in.emit = emitter(call);
  auto r = translation::translate_bilingual_srt(std::move(in));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

}  // namespace quorle::app
