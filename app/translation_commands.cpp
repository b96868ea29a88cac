#include "app/translation_commands.h"

#include "llm/get_model_name.h"
#include "translation/ai_bilingual.h"
#include "translation/ai_translation.h"

namespace quorle::app {

using std::string;

namespace {

// What both commands read the same way: the endpoint, credentials, task,
// concurrency and model, and the run's cancel flag and events. The user's own
// endpoint names its model; otherwise the model is the one configured for
// translation, whatever the page sent.
template <class Input>
Result<void> read_shared_arguments(Call& call, Input& in) {
  in.endpoint = call.arg<string>("endpoint");
  in.api_key = call.arg<string>("apiKey");
  in.api_token = call.arg<string>("apiToken");
  in.task_type = call.arg<string>("taskType");
  in.concurrency_limit = call.opt_arg<std::uint64_t>("concurrencyLimit");
  in.use_custom_llm_endpoint = call.opt_arg<bool>("useCustomLlmEndpoint").value_or(false);
  if (in.use_custom_llm_endpoint) {
    in.model = call.arg<string>("model");
  } else {
    auto model = llm::read_ai_model_name("translation");
    if (!model) return fail(model.error());
    in.model = std::move(*model);
  }
  in.cancel_flag = call.ai_cancel;
  in.emit = [&call](const string& event, const Json& payload) { call.emit(event, payload); };
  return {};
}

}  // namespace

Result<Answer> translate_subtitle(Call& call) {
  translation::TranslateSrtInput in;
  in.srt_content = call.arg<string>("srtContent");
  in.target_language = call.arg<string>("targetLanguage");
  in.custom_prompt = call.opt_arg<string>("customPrompt");
  if (auto shared = read_shared_arguments(call, in); !shared) return fail(shared.error());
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
  in.top_custom_prompt = call.opt_arg<string>("topCustomPrompt");
  in.bottom_custom_prompt = call.opt_arg<string>("bottomCustomPrompt");
  if (auto shared = read_shared_arguments(call, in); !shared) return fail(shared.error());
  auto r = translation::translate_bilingual_srt(std::move(in));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

}  // namespace quorle::app
