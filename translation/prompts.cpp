/*
 * Maps language names to codes and assembles the instructions that go with each chunk of
 * subtitles. Two tables serve different lookups: normalize_language_code searches the first for
 * aliases inside the name, while same_language and language_display_name use the second. The
 * prompt builders either join fixed pieces around the language name or fill the placeholders of a
 * custom prompt. build_translation_user_message makes the matching choice for the user message, so
 * it must receive the same custom prompt as the builder.
 */
#include "translation/prompts.h"

#include <array>
#include <initializer_list>

#include "text/utf8.h"

namespace quorle::translation {

namespace {

struct TranslationRow {
  std::string_view code;
  std::initializer_list<std::string_view> aliases;
};

// Order matters: the first alias found anywhere in the name wins.
const std::array<TranslationRow, 14> kTranslationTable{{
    {"zh", {"zh", "zh-cn", "zh-tw", "chinese", "中文", "汉语", "简体中文", "繁体中文"}},
    {"en", {"en", "english", "英文", "英语"}},
    {"ja", {"ja", "japanese", "日文", "日语"}},
    {"ko", {"ko", "korean", "韩文", "韩语"}},
    {"fr", {"fr", "french", "法文", "法语"}},
    {"de", {"de", "german", "德文", "德语"}},
    {"es", {"es", "spanish", "西班牙语"}},
    {"ru", {"ru", "russian", "俄语"}},
    {"pt", {"pt", "portuguese", "葡萄牙语"}},
    {"it", {"it", "italian", "意大利语"}},
    {"th", {"th", "thai", "泰语"}},
    {"vi", {"vi", "vietnamese", "越南语"}},
    {"ar", {"ar", "arabic", "阿拉伯语"}},
    {"hi", {"hi", "hindi", "印地语"}},
}};

// The two word lists are matched differently: canonical_bilingual looks for aliases anywhere in a
// name, while language_display_name requires a whole match with an entry of accepted.
struct BilingualRow {
  std::string_view code;
  std::initializer_list<std::string_view> aliases;
  std::string_view display;
  std::initializer_list<std::string_view> accepted;
};

// Most bare codes are absent from the aliases, which is harmless to canonical_bilingual: "en"
// finds no alias and is returned as it is, equal to the code that "english" yields.
const std::array<BilingualRow, 16> kBilingualTable{{
    {"zh", {"zh-cn", "zh-tw", "chinese", "中文", "汉语"}, "中文", {"zh", "zh-cn", "zh-tw"}},
    {"en", {"english", "英文", "英语"}, "英文", {"en", "english"}},
    {"ja", {"japanese", "日文", "日语"}, "日文", {"ja", "japanese"}},
    {"ko", {"korean", "韩文", "韩语"}, "韩文", {"ko", "korean"}},
    {"es", {"spanish", "西班牙语"}, "西班牙语", {"es", "spanish"}},
    {"fr", {"french", "法语"}, "法文", {"fr", "french"}},
    {"de", {"german", "德语"}, "德文", {"de", "german"}},
    {"ru", {"russian", "俄语"}, "俄语", {"ru", "russian"}},
    {"ar", {"arabic", "阿拉伯语"}, "阿拉伯语", {"ar", "arabic"}},
    {"pt", {"portuguese", "葡萄牙语"}, "葡萄牙语", {"pt", "portuguese"}},
    {"it", {"italian", "意大利语"}, "意大利语", {"it", "italian"}},
    {"th", {"thai", "泰语"}, "泰语", {"th", "thai"}},
    {"vi", {"vietnamese", "越南语"}, "越南语", {"vi", "vietnamese"}},
    {"id", {"indonesian", "印尼语"}, "印尼语", {"id", "indonesian"}},
    {"ms", {"malay", "马来语"}, "马来语", {"ms", "malay"}},
    {"hi", {"hindi", "印地语"}, "印地语", {"hi", "hindi"}},
}};

// Ends in the middle of rule 1, so the language name must follow directly; kMiddle finishes that
// rule and its line break lets rule 2 start on a new line.
constexpr std::string_view kHead = "你是一位拥有10年经验的专业字幕翻译专家。请按照如下要求翻译字幕：\n1. 将字幕翻译成";
constexpr std::string_view kMiddle = "，语句通顺，意译为主：遇到双关语或文化梗，不要直译\n";
constexpr std::string_view kBilingualRules =
    "2. 不要输出任何计划、分析或说明，不要在开头与结尾添加任何前缀与后缀\n"
    "3. 不要添加标点符号\n"
    "4. 确保 srt 字幕格式的完整性，不要修改与删除字幕的序号与时间戳";
// Brings its own leading line break because the rules before it end without one; its number
// continues theirs.
constexpr std::string_view kNumberRule =
    "\n5. 涉及数字、百分比、分数、日期、时间、金额、倍数时，务必保留阿拉伯数字与常见数字符号，例如 19% 1/10 3倍 2026 12:30";

// Inserted text is not searched again, since pos moves on in s and not in the result. from must
// not be empty: it would be found at the same position forever.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// A custom prompt of white space alone counts as none, which makes the builders fall back to the
// built-in wording.
std::optional<std::string> usable_prompt(const std::optional<std::string>& custom) {
  if (!custom) return std::nullopt;
  std::string_view t = text::trim(*custom);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The language goes in first and the subtitles last, so a placeholder that happens to occur in the
// subtitles is left as written.
std::string filled_custom(const std::string& trimmed, std::string_view language, std::string_view text) {
  return replace_all(replace_all(trimmed, kTargetLanguagePlaceholder, language), kTextPlaceholder, text);
}

std::string single_rules() { return std::string(kBilingualRules) + std::string(kNumberRule); }

}  // namespace

// Aliases match inside longer words and rows are tried from the top, so "en-US" gives "en". Before
// adding a short alias, check it against the names that later rows should catch.
std::string normalize_language_code(std::string_view language) {
  std::string lowered = text::to_lower(text::trim(language));
  for (const auto& row : kTranslationTable)
    for (auto alias : row.aliases)
      if (lowered.find(alias) != std::string::npos) return std::string(row.code);
  return lowered;
}

// Ignores case but does not trim: "EN" gives "英文", while "en-us" matches no accepted entry and
// comes back unchanged.
std::string language_display_name(std::string_view language) {
  std::string lowered = text::to_lower(language);
  for (const auto& row : kBilingualTable)
    for (auto name : row.accepted)
      if (lowered == name) return std::string(row.display);
  return std::string(language);
}

namespace {
std::string canonical_bilingual(const std::string& lowered) {
  for (const auto& row : kBilingualTable)
    for (auto alias : row.aliases)
      if (lowered.find(alias) != std::string::npos) return std::string(row.code);
  return lowered;
}
}  // namespace

// Names that differ are compared by code: "English" and "英语" both give "en". Names without an
// alias are compared as lower-cased text.
bool same_language(std::string_view a, std::string_view b) {
  std::string la = text::to_lower(a), lb = text::to_lower(b);
  if (la == lb) return true;
  return canonical_bilingual(la) == canonical_bilingual(lb);
}

// The subtitles enter this prompt only through the placeholder of a custom prompt; the built-in
// wording ignores text. Rules 2 to 5 are added in both cases, so a custom prompt cannot drop them.
std::string build_translation_prompt(std::string_view target_language, std::string_view text,
                                     const std::optional<std::string>& custom_prompt) {
  auto custom = usable_prompt(custom_prompt);
  if (!custom) return std::string(kHead) + std::string(target_language) + std::string(kMiddle) + single_rules();
  return filled_custom(*custom, target_language, text) + "\n" + single_rules();
}

// Unlike build_translation_prompt, a custom prompt is used here without added rules, and the
// built-in one stops at rule 4.
std::string build_bilingual_translation_prompt(std::string_view language_name, std::string_view text,
                                               const std::optional<std::string>& custom_prompt) {
  auto custom = usable_prompt(custom_prompt);
  if (!custom)
    return std::string(kHead) + std::string(language_name) + std::string(kMiddle) + std::string(kBilingualRules);
  return filled_custom(*custom, language_name, text);
}

std::string build_translation_user_message(std::string srt_text, const std::optional<std::string>& custom_prompt) {
  // A prompt holding the placeholder is never blank, so this test agrees with usable_prompt. Given
  // different prompts, the two messages could carry the subtitles twice or not at all.
  if (custom_prompt && custom_prompt->find(kTextPlaceholder) != std::string::npos)
    return std::string(kFixedUserInstruction);
  return srt_text;
}

std::string fill_text_placeholder(std::string_view tmpl, std::string_view text) {
  return std::string(text::trim(replace_all(tmpl, kTextPlaceholder, text)));
}

}  // namespace quorle::translation
