#pragma once
// Model names and the file names that carry them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::models {

// A model name becomes part of a file path: only one plain path component is
// accepted (not empty, no "/", "\" or control character, not "." or "..").
bool is_plain_name(std::string_view name);

// `folder` / `name` when `name` is one plain component; the error names the model.
Result<std::filesystem::path> join_model_name(const std::filesystem::path& folder, std::string_view name);

// The name under which the installed-model list shows a model file:
// ggml-large-q5_0.bin → large, ggml-base.en.bin → base.en, model-q8_0.gguf →
// model-q8_0, wav2vec2.onnx → wav2vec2; none for other files.
std::optional<std::string> model_name_from_file(std::string_view file);

// Whether a file name ends in a model extension (.bin, .gguf, .onnx).
bool has_model_extension(std::string_view file);

}  // namespace quorle::models
