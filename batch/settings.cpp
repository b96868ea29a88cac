/*
 * Reads app.json and derives from it the chat connection, the custom prompts and the folders of a
 * project. read_store is the one way in; batch_ai_settings_from works on an already parsed
 * document and touches no file. The folder functions build on each other: project name and
 * configured root give the project folder, and that gives the transcriptions folder.
 */
#include "batch/settings.h"

#include "ai/llm_settings.h"
#include "platform/known_folders.h"
#include "platform/settings_store.h"
#include "records/utf8.h"
#include "projects/project_root.h"

namespace quorle::batch {

namespace {

using json::Json;

using json::member;

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// The text under `key` when it is a text that is not blank.
std::optional<std::string> filled_text(const Json& object, const char* key) {
  // The type test comes first because get_ref throws on a value that is not text. The text is
  // returned untrimmed; a caller that needs it trimmed does so itself.
  const Json& v = member(object, key);
  if (!v.is_string() || blank(v.get_ref<const std::string&>())) return std::nullopt;
  return v.get<std::string>();
}

Result<Json> read_store() {
  auto file = platform::settings_file("app.json");
  if (!file) return fail("获取 store 失败: " + file.error());
  auto r = file->read();
  if (r.error) return fail("获取 store 失败: " + file->describe(*r.error));
  return std::move(r.doc);
}

}  // namespace

std::map<std::string, std::string> json_object_to_string_map(const Json& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    // Other entries are dropped without an error: {"en": "x", "fr": " ", "de": 3} gives only "en".
    // Kept prompts are not trimmed.
    if (value.is_string() && !blank(value.get_ref<const std::string&>())) out.emplace(key, value.get<std::string>());
  }
  return out;
}

BatchAiSettings batch_ai_settings_from(const Json& app_json) {
  BatchAiSettings s;
  if (const Json& key = member(member(member(app_json, "user_session"), "user"), "key"); key.is_string())
    s.service_token = key.get<std::string>();
  const Json& config = member(app_json, "app_config");
  const Json& api = member(config, "apiConfig");
  // Only the JSON boolean true switches the user's API on; the text "true" does not.
  const bool enabled = member(api, "enabled") == Json(true);
  const auto endpoint = filled_text(api, "endpoint");
  const auto key = filled_text(api, "apiKey");
  const auto model = filled_text(api, "model");
  // The user's key goes only to the user's own endpoint; the maker's proxy
  // gets the service token.
  s.uses_own_endpoint = enabled && endpoint && key;
  // Endpoint and key hang on the same flag, so they always switch together. With the API on and an
  // endpoint but no key, the request goes to the proxy with the service token, though a model the
  // user filled in still applies.
  s.endpoint = s.uses_own_endpoint ? *endpoint : ai::service_proxy_endpoint();
  s.api_key = s.uses_own_endpoint ? *key : s.service_token;
  s.model = enabled && model ? *model : kBatchDefaultModel;
  const Json& correction = member(config, "correctionPrompts");
  // Anything but a text leaves the language unset, which differs from an empty text.
  if (const Json& lang = member(correction, "selectedLanguage"); lang.is_string())
    s.correction_selected_language = lang.get<std::string>();
  s.correction_prompts = json_object_to_string_map(member(correction, "promptsByLanguage"));
  s.translation_prompts = json_object_to_string_map(member(member(config, "translationPrompts"), "promptsByLanguage"));
  return s;
}

Result<BatchAiSettings> load_batch_ai_settings() {
  auto doc = read_store();
  if (!doc) return fail(doc.error());
  return batch_ai_settings_from(*doc);
}

Result<std::filesystem::path> batch_project_directory(const BatchTranscriptionConfig& config) {
  return batch_project_directory(config.project_name, "批量转录缺少项目名称");
}

Result<std::filesystem::path> batch_project_directory(const std::optional<std::string>& project_name,
                                                      const std::string& missing) {
  // Checked before the store is read, so a missing name gives the caller's own message even when
  // app.json cannot be read.
  if (!project_name || blank(*project_name)) return fail(missing);
  auto doc = read_store();
  if (!doc) return fail(doc.error());
  const auto configured = filled_text(member(*doc, "app_config"), "projectDirectory");
  // filled_text has already ruled out a blank value, so trimming cannot leave an empty root here.
  const std::filesystem::path root = configured ? std::filesystem::path(std::string(utf8::trim(*configured)))
                                                : platform::home_dir() / "Documents" / "quorle";
  return projects::project_folder_in(root, *project_name);
}

Result<std::filesystem::path> batch_transcriptions_folder(const std::optional<std::string>& project_name,
                                                          const std::string& missing) {
  // The project name goes through the rule of every project folder, so no
  // name reaches outside the projects folder.
  auto project = batch_project_directory(project_name, missing);
  if (!project) return fail(project.error());
  const std::filesystem::path folder = *project / "transcriptions";
  std::error_code ec;
  // exists also answers false when the check itself fails; create_directories then sets ec afresh,
  // so the test below sees only the outcome of the creation.
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("创建输出目录失败: " + ec.message());
  }
  return folder;
}

}  // namespace quorle::batch
