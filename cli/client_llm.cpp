// Which chat endpoint, key and model quorle-cli's hot-word import uses:
// read afresh from app.json on every run, never written.

#include "ai/llm_settings.h"
#include "cli/client_manage.h"
#include "platform/settings_store.h"
#include "records/utf8.h"

namespace quorle::cli {

using json::Json;

const Json* json_at(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* at = &doc;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> json_text_at(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* v = json_at(doc, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (text && utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

ClientLlmSettings client_llm_settings_of(const Json& app) {
  const std::string user_key = json_text_at(app, {"user_session", "user", "key"}).value_or("");
  const Json* enabled = json_at(app, {"app_config", "apiConfig", "enabled"});
  const bool on = enabled && enabled->is_boolean() && enabled->get<bool>();
  const auto endpoint = non_blank(json_text_at(app, {"app_config", "apiConfig", "endpoint"}));
  const auto key = non_blank(json_text_at(app, {"app_config", "apiConfig", "apiKey"}));
  const auto model = non_blank(json_text_at(app, {"app_config", "apiConfig", "model"}));

  ClientLlmSettings s;
  // The user's own key goes only with the user's own endpoint; the proxy
  // takes the logged-in user's key.
  if (on && endpoint && key) {
    s.endpoint = *endpoint;
    s.api_key = *key;
  } else {
    s.endpoint = ai::service_proxy_endpoint();
    s.api_key = user_key;
  }
  s.model = on && model ? *model : std::string(kClientDefaultLlmModel);
  return s;
}

Result<ClientLlmSettings> load_cli_llm_config() {
  auto app = platform::read_app_json();
  if (!app) return fail(app.error());
  return client_llm_settings_of(*app);
}

}  // namespace quorle::cli
