#pragma once
// What the batch queues read from the user's settings, afresh at every call so
// that a change saved during a run applies to the next file: the chat
// connection and custom prompts, and the project folder.
// (The hot words come from ai::load_batch_hot_words.)

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "records/batch.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::batch {

inline constexpr const char* kBatchDefaultModel = "deepseek-v4-flash";

struct BatchAiSettings {
  std::string endpoint;       // the user's own endpoint, else the maker's proxy
  std::string api_key;        // the user's key on their own endpoint, else the service token
  std::string model;          // the user's model whenever their API is on, else the default
  std::string service_token;  // the user's token for the maker's service
  std::optional<std::string> correction_selected_language;
  std::map<std::string, std::string> translation_prompts;  // language -> prompt
  std::map<std::string, std::string> correction_prompts;
  bool uses_own_endpoint = false;
};

// Reads the settings of app.json. Error: "获取 store 失败: ...".
Result<BatchAiSettings> load_batch_ai_settings();
// The same from a parsed app.json document.
BatchAiSettings batch_ai_settings_from(const json::Json& app_json);

// The entries of an object whose values are texts that are not blank.
std::map<std::string, std::string> json_object_to_string_map(const json::Json& object);

// The projects folder (app_config.projectDirectory trimmed, else
// ~/Documents/quorle) joined with the project name, made safe as a folder
// name. Errors: `missing` for an absent or blank name, "获取 store 失败: ...",
// and the refusal of names that would leave the projects folder.
Result<std::filesystem::path> batch_project_directory(const std::optional<std::string>& project_name,
                                                      const std::string& missing);
// The same for a transcription ("批量转录缺少项目名称").
Result<std::filesystem::path> batch_project_directory(const BatchTranscriptionConfig& config);

// The project's "transcriptions" folder, created when it is missing. Errors:
// those of `batch_project_directory`, "创建输出目录失败: ...".
Result<std::filesystem::path> batch_transcriptions_folder(const std::optional<std::string>& project_name,
                                                          const std::string& missing);

}  // namespace quorle::batch
