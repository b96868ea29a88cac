#pragma once
// What the two-stage correction settles once per run before either stage:
// the chat endpoint, key and model of each stage, and the language that picks
// the prompts.

#include <optional>
#include <string>
#include <string_view>

namespace quorle::ai {

struct TwoStageLlmSettings {
  std::string endpoint;
  std::string api_key;
  std::string detection_model;
  std::string correction_model;
};

// The command's arguments that decide the settings.
struct TwoStageLlmArgs {
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::optional<std::string> detection_model;
  std::optional<std::string> correction_model;
  std::string api_token;
  bool use_custom_llm_endpoint = false;
};

inline constexpr std::string_view default_detection_model = "qwen3.5-plus";
inline constexpr std::string_view default_correction_model = "mimo-v2.5-pro";

// The user's own endpoint and key are taken exactly as given; otherwise the
// service's proxy on the service base address, with the user's token as key.
TwoStageLlmSettings resolve_two_stage_correction_llm(const TwoStageLlmArgs& args);

// Trimmed, lower-cased and aliases folded to "ja", "zh" or "en"; blank is none.
std::optional<std::string> normalize_correction_language(const std::optional<std::string>& lang);

// The given language when there is one, else a guess from the segment texts:
// any kana means Japanese, more than 30% Han characters Chinese, else English.
std::string pick_correction_language(const std::optional<std::string>& lang, std::string_view text);

}  // namespace quorle::ai
