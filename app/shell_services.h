#pragma once
// Start-up chores of the setup hook: the hot-word file and the model cache report.

#include <filesystem>

#include "records/json.h"
#include "records/result.h"

namespace quorle::app {

// Creates the app data folder and an empty hot-word list "[]" when the file is
// missing; an existing file is left untouched.
Result<void> ensure_hot_words_file();
Result<void> ensure_hot_words_file(const std::filesystem::path& app_data);

// The model cache report.
Result<json::Json> verify_model_cache();

}  // namespace quorle::app
