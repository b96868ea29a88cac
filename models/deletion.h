#pragma once
// Removing an installed model by the name the installed-model list shows.

#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::models {

// Deletes the model's folder (funasr*, qwen3-asr*) or its files in the model
// folder and the hub cache's revisions (each link with its blob). The names
// removed, one per removal, in order.
Result<std::vector<std::string>> delete_model_files(const std::string& model);

}  // namespace quorle::models
