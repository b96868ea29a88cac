/*
 * Settles a run's model access and language from its raw arguments. The settings path fills one
 * record for both stages, reading the service base address just when no custom endpoint is in use.
 * The language path normalizes the given code first and scans the text only when that yields
 * nothing.
 */
#include "ai/correction_settings.h"

#include <array>
#include <utility>

#include "platform/service_base.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

// Blank counts as absent at each step: an override of "  " falls through to the general model, and
// a blank general model to the fallback.
std::string pick_model(const std::optional<std::string>& stage_override, std::string_view model,
                       std::string_view fallback) {
  if (stage_override) {
    const auto o = text::trim(*stage_override);
    if (!o.empty()) return std::string(o);
  }
  const auto m = text::trim(model);
  return std::string(m.empty() ? fallback : m);
}

constexpr bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

TwoStageLlmSettings resolve_two_stage_correction_llm(const TwoStageLlmArgs& args) {
  TwoStageLlmSettings s;
  s.detection_model = pick_model(args.detection_model, args.model, default_detection_model);
  s.correction_model = pick_model(args.correction_model, args.model, default_correction_model);
  if (args.use_custom_llm_endpoint) {
    s.endpoint = args.endpoint;
    s.api_key = args.api_key;
  } else {
    // Trailing slashes go first, so a base ending in "//" still joins the path with a single
    // slash.
    std::string base = platform::api_base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    s.endpoint = base + "/api/quorle-llm/v1";
    s.api_key = args.api_token;
  }
  return s;
}

std::optional<std::string> normalize_correction_language(const std::optional<std::string>& lang) {
  if (!lang) return std::nullopt;
  std::string v = text::to_lower(text::trim(*lang));
  if (v.empty()) return std::nullopt;
  // The lookup runs on lower-cased text, so a new key must be lower case to match. A code outside
  // the table passes through: " FR" gives "fr".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> aliases{{
      {"ja", "ja"}, {"jp", "ja"}, {"ja-jp", "ja"}, {"japanese", "ja"}, {"日语", "ja"}, {"日文", "ja"},
      {"日本語", "ja"}, {"zh", "zh"}, {"zh-cn", "zh"}, {"zh-hans", "zh"}, {"chinese", "zh"}, {"中文", "zh"},
      {"汉语", "zh"}, {"普通话", "zh"}, {"en", "en"}, {"en-us", "en"}, {"en-gb", "en"}, {"english", "en"},
      {"英语", "en"}, {"英文", "en"},
  }};
  for (const auto& [from, to] : aliases)
    if (v == from) return std::string(to);
  return v;
}

std::string pick_correction_language(const std::optional<std::string>& lang, std::string_view text) {
  if (auto code = normalize_correction_language(lang)) return *code;
  std::size_t counted = 0, kana = 0, han = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_at(text, i);
    i += d.len;
    const char32_t c = d.c;
    if (text::is_white_space(c) || is_ascii_punct(c)) continue;
    ++counted;
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF)) ++kana;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF)) ++han;
  }
  // One kana decides before the ratio, since Japanese text holds Han too. The zero check keeps 0/0
  // out of the division. 3 Han among 10 counted characters is not above 0.3 and gives "en"; 4 give
  // "zh".
  if (kana > 0) return "ja";
  if (counted == 0) return "en";
  return static_cast<double>(han) / static_cast<double>(counted) > 0.3 ? "zh" : "en";
}

}  // namespace quorle::ai
