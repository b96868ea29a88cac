#pragma once
// Read-only views of the installed models: the names the page lists (and
// deletes by), the model folder's status line and its integrity report.

#include <cstdint>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::models {

// Installed-model names from the model folder, the hub cache's revisions, the
// bundled models, DOLVIN_MODEL_DIR and the two folder-based models; sorted by
// bytes, without repeats.
Result<std::vector<std::string>> get_downloaded_models();
// Creates a missing model folder; "Model cache verified - N models accessible" or "... - empty".
Result<std::string> ensure_model_cache_preserved();
// The files of the model folder (not its subfolders) with their sizes.
Result<json::Json> verify_model_cache();

// Bytes as decimal megabytes with two decimals, the tie to the even digit.
std::string size_mb(std::uint64_t bytes);

}  // namespace quorle::models
