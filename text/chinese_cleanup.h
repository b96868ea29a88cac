#pragma once
// Tidying of the raw Chinese text a recogniser returns: spelled-out capitals
// joined (A I → AI), a doubled full stop at a closing quote repaired, and lone
// Chinese digits written as ASCII digits.

#include <string>
#include <string_view>

namespace quorle::text {

// zh, cn, auto, 中文, chinese, or zh-… / cn-…, after trimming and lower-casing.
bool is_chinese_language(std::string_view language);
bool is_punctuation_or_space(char32_t c);
// Unchanged for a language that is not Chinese.
std::string clean_chinese_transcript_text(std::string_view text, std::string_view language);

}  // namespace quorle::text
