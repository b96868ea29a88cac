#pragma once
// Model names to decisions: which engine backend runs a model, whether a name is an
// engine model at all, the Japanese-only parakeet model, and the model file a name
// refers to in the model folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::transcription {

// The backends in their order of precedence.
inline constexpr std::string_view kBackendNames[] = {"parakeet", "canary",  "cohere", "qwen3",
                                                     "voxtral4b", "voxtral", "granite"};

bool is_japanese_lang(std::string_view language);
std::string canonical_model_name(std::string_view name);
bool is_parakeet_ja_model(std::string_view name);
std::optional<std::string> detect_sonus_backend(std::string_view name);
bool is_sonus_model(std::string_view name);
// File names tried for `name`, in order, without repeats.
std::vector<std::string> model_file_candidates(std::string_view name);
// A folder named by a candidate wins over a file of any candidate.
Result<std::filesystem::path> find_sonus_model_file(std::string_view name);
// The same lookup in a given model folder.
Result<std::filesystem::path> find_sonus_model_file_in(std::string_view name, const std::filesystem::path& dir);

}  // namespace quorle::transcription
