#pragma once
// quorle-cli's commands that look at and change what quorle keeps: the
// settings of app.json, the project folders and the hot words.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/hot_words_file.h"
#include "cli/client_app.h"
#include "records/hot_word.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::cli {

// The member reached through `keys`, each step an object; null when a step is missing.
const json::Json* json_at(const json::Json& doc, std::initializer_list<std::string_view> keys);
// The same when it is a string.
std::optional<std::string> json_text_at(const json::Json& doc, std::initializer_list<std::string_view> keys);

// The command's one failure line on standard error; the exit code 1.
int print_failure(std::string_view text);

// The option's value trimmed when it is not blank, else the current project's name.
std::optional<std::string> named_or_current_project(const std::optional<std::string>& option);

// ---- language-model settings ----

inline constexpr std::string_view kClientDefaultLlmModel = "qwen3.5-flash";

struct ClientLlmSettings {
  std::string endpoint;
  std::string api_key;  // never printed
  std::string model;
  bool operator==(const ClientLlmSettings&) const = default;
};

// The user's own endpoint with the user's own key when app_config.apiConfig
// is enabled and names both; otherwise the maker's proxy with the logged-in
// user's key. The user's key never goes to the proxy.
ClientLlmSettings client_llm_settings_of(const json::Json& app_json);
// The same from app.json as it is now.
Result<ClientLlmSettings> load_cli_llm_config();

// ---- queries ----

int cmd_get_config();
int cmd_get_project_list();
int cmd_get_project_srt_list(const GetProjectSrtListArgs& args);
int cmd_get_hotwords();

// ---- projects ----

// A cleaned name that names no folder of its own: empty, dots and blanks only,
// or a folder beside the projects that is never one ("models", "plugin_data").
bool is_unusable_project_name(std::string_view cleaned);
// app_config.currentProject := folder.
void set_current_project(json::Json& app, const std::string& folder);
// The project list's entry of `name` made or refreshed, the list newest first,
// and `name` the last opened project.
void upsert_project_list_entry(json::Json& app, const std::string& name, const std::string& folder,
                               const std::string& stamp);
// Every reference to a removed project dropped from app.json.
void forget_project(json::Json& app, const std::string& name, const std::string& folder);
// `folder` when it is a project folder that may be removed: a real folder
// (not a link) holding project.json, directly inside `root`.
Result<void> check_removable_project(const std::filesystem::path& folder, const std::filesystem::path& root);

int cmd_create_project(const CreateProjectArgs& args);
int cmd_delete_project(const DeleteProjectArgs& args);

// ---- hot-word import ----

using ai::normalize_hot_word_language;
// `a` then `b`, each alias trimmed, blanks and repeats dropped.
std::vector<std::string> merge_alias_lists(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The words of an import text: "word=alias1,alias2" lines first, then blocks
// of lines without "=" (a word and one alias per line), in order of first
// appearance, equal words merged.
std::vector<BatchHotWordInput> parse_hot_word_lines(std::string_view text);
using ai::merge_hot_word_items;

int cmd_batch_add_hotwords(const BatchAddHotwordsArgs& args);

}  // namespace quorle::cli
