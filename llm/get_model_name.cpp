/*
 * Chooses a model name for an AI task type from the stored settings, with fixed names to fall back
 * on. read_ai_model_name loads the setting and hands it to model_for_task_type, which turns to
 * default_model_for_task when the user's entry gives nothing usable. A failed store read is an
 * error, while a malformed setting just leads to the default.
 */
#include "llm/get_model_name.h"

#include "platform/settings_store.h"
#include "records/utf8.h"

namespace quorle::llm {

namespace {

constexpr std::string_view kAsrModel = "qwen3-asr-flash";

std::string trimmed(std::string_view s) { return std::string(utf8::is_valid(s) ? utf8::trim(s) : s); }

}  // namespace

std::string default_model_for_task(std::string_view task_type) {
  const std::string key = trimmed(task_type);
  if (key == "correction") return "mimo-v2.5-pro";
  if (key == "asr") return std::string(kAsrModel);
  return "qwen3.5-plus";  // translation, chapter, discern and anything else
}

std::string model_for_task_type(const std::optional<json::Json>& config, std::string_view task_type) {
  const std::string key = trimmed(task_type);
  std::optional<std::string> configured;
  // A missing key, a non-string or a blank string leaves `configured` empty, so {"correction":"
  // "} still yields "mimo-v2.5-pro".
  if (config && config->is_object())
    if (auto it = config->find(key); it != config->end() && it->is_string())
      if (auto m = trimmed(it->get_ref<const std::string&>()); !m.empty()) configured = std::move(m);
  // Online recognition runs only on this one model whatever was chosen.
  if (key == "asr") return std::string(kAsrModel);
  return configured ? *configured : default_model_for_task(key);
}

Result<std::string> read_ai_model_name(std::string_view task_type) {
  auto store = platform::settings_file("app.json");
  if (!store) return fail("获取 store 失败: " + store.error());
  auto value = store->get("ai_model_config");
  if (!value) return fail("获取 store 失败: " + value.error());
  std::optional<json::Json> config;
  if (!value->is_null()) config = std::move(*value);
  return model_for_task_type(config, task_type);
}

}  // namespace quorle::llm
