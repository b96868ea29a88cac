#pragma once
// From a model name to a model file on disk.

#include <filesystem>
#include <string>

#include "models/download.h"
#include "records/result.h"

namespace quorle::models {

// The address ggml-MODEL.bin is downloaded from: DOLVIN_MODEL_BASE_URL, else
// QINIU_CDN + "/models", else the built-in base; then "/" + the file name.
std::string model_download_url(const std::string& file_name);

// Finds ggml-MODEL.bin in DOLVIN_MODEL_DIR, the bundled models, the model
// folder or the hub cache, checks it, and downloads it into the model folder
// when none is usable. Sends the found/progress/complete events.
Result<std::filesystem::path> find_or_download_model(const EventSink& events, const std::string& model,
                                                     const DownloadConfig& config = default_download_config());

// The command-line runs' lookup: a folder named after the model, or
// NAME.gguf, in the model folder only. Checks and downloads nothing.
Result<std::filesystem::path> find_model_path(const std::string& name);

}  // namespace quorle::models
