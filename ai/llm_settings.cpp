/*
 * Puts together the endpoint, key, model and concurrency that chat calls run with. Endpoint and
 * key are chosen in the same branch, so a key always travels with the address it belongs to, while
 * the model is chosen by a switch of its own.
 */
#include "ai/llm_settings.h"

#include <cstdlib>

#include "llm/get_model_name.h"
#include "platform/service_base.h"

namespace quorle::ai {

std::string service_proxy_endpoint() {
#ifdef QUORLE_LLM_PROXY_OVERRIDE
  if (const char* base = std::getenv("QUORLE_TEST_LLM_PROXY"); base && *base)
    return std::string(base) + "/api/quorle-llm/v1";
#endif
  return platform::default_llm_endpoint();
}

Result<LlmSettings> llm_settings_from_args(const LlmArgs& args, std::string_view task_type,
                                           std::string_view default_model, std::uint64_t default_concurrency) {
  LlmSettings s;
  const bool own_endpoint = args.endpoint && !args.endpoint->empty();
  if (own_endpoint) {
    s.endpoint = *args.endpoint;
    // A missing user key becomes an empty string; the login token is not used in its place.
    s.api_key = args.api_key.value_or("");
  } else {
    s.endpoint = service_proxy_endpoint();
    s.api_key = args.api_token;
  }
  if (args.use_custom_llm_endpoint.value_or(false)) {
    s.model = args.model && !args.model->empty() ? *args.model : std::string(default_model);
  } else {
    // Only the switch counts here: a caller with an own endpoint but the switch off still gets the
    // stored model name.
    auto stored = llm::read_ai_model_name(task_type);
    if (!stored) return fail(stored.error());
    s.model = std::move(*stored);
  }
  s.concurrency = args.concurrency_limit.value_or(default_concurrency);
  return s;
}

LlmSettings proxy_llm_settings(const std::string& api_token, std::string_view model, std::uint64_t concurrency) {
  return LlmSettings{service_proxy_endpoint(), api_token, std::string(model), concurrency};
}

std::string hot_word_model_for_source(const std::optional<std::string>& from) {
  return from && *from == "cli" ? "qwen3.5-flash" : "deepseek-v4-flash";
}

}  // namespace quorle::ai
