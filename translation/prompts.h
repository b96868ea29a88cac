#pragma once
// The language vocabulary of the translation flows and the texts sent to the
// model with each chunk. Pure functions; unknown languages pass through.

#include <optional>
#include <string>
#include <string_view>

namespace quorle::translation {

inline constexpr std::string_view kTargetLanguagePlaceholder = "{{target_language}}";
inline constexpr std::string_view kTextPlaceholder = "{{text}}";
inline constexpr std::string_view kFixedUserInstruction = "请严格按照系统提示输出翻译后的 SRT 字幕";

// Two-letter code of a language name (code, English or Chinese name, regional
// form); the trimmed, lower-cased input when no alias occurs in it.
std::string normalize_language_code(std::string_view language);
// The Chinese display name of a bilingual-table language, else the input unchanged.
std::string language_display_name(std::string_view language);
// Whether two names denote one language of the bilingual table.
bool same_language(std::string_view a, std::string_view b);

std::string build_translation_prompt(std::string_view target_language, std::string_view text,
                                     const std::optional<std::string>& custom_prompt);
std::string build_bilingual_translation_prompt(std::string_view language_name, std::string_view text,
                                               const std::optional<std::string>& custom_prompt);
// The chunk text itself, or the fixed instruction when the custom prompt
// already carries the text.
std::string build_translation_user_message(std::string srt_text, const std::optional<std::string>& custom_prompt);
std::string fill_text_placeholder(std::string_view tmpl, std::string_view text);

}  // namespace quorle::translation
