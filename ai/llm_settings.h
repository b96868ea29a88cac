#pragma once
// Where the AI commands take their chat endpoint, bearer key and model from.
// Two ways: from the command's own arguments with the maker's proxy as the
// fallback, or always the maker's proxy with a model fixed by the flow.
// Either way the maker's login token goes only to the maker's proxy, and the
// user's own key never goes there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::ai {

// The maker's chat proxy (scheme, service host, "/api/quorle-llm/v1"). It is
// not moved by API_URL; test builds may point it elsewhere.
std::string service_proxy_endpoint();

struct LlmSettings {
  std::string endpoint;
  std::string api_key;  // the bearer key of the chat calls
  std::string model;
  std::uint64_t concurrency = 1;
};

// The arguments of a command that takes its settings from the caller.
struct LlmArgs {
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<bool> use_custom_llm_endpoint;
  std::optional<std::uint64_t> concurrency_limit;
  std::string api_token;
};

// Endpoint: the argument unless empty (spaces count as text), else the proxy.
// Key: the user's key on their own endpoint, the login token on the proxy.
// Model: with the custom switch on, the argument unless empty, else
// `default_model`; otherwise the stored model of `task_type` (its failure is
// the error). Concurrency: the argument, else `default_concurrency`.
Result<LlmSettings> llm_settings_from_args(const LlmArgs& args, std::string_view task_type,
                                           std::string_view default_model, std::uint64_t default_concurrency);

// The flows that always use the proxy: the login token is the bearer key.
LlmSettings proxy_llm_settings(const std::string& api_token, std::string_view model, std::uint64_t concurrency);

// The hot-word replacement's model: the command line asks the fast one.
std::string hot_word_model_for_source(const std::optional<std::string>& from);

}  // namespace quorle::ai
