#pragma once
// Checks on model output and on the source: which script a text is in,
// whether a block came back untranslated, the clean-up of translated lines,
// and the source-language guess of the bilingual flow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "translation/srt_blocks.h"

namespace quorle::translation {

struct ScriptCensus {
  std::uint64_t han = 0, hiragana = 0, katakana = 0, hangul = 0, latin = 0, cyrillic = 0, arabic = 0, thai = 0;
  std::uint64_t devanagari = 0;  // not a census class, but counted with it
  bool operator==(const ScriptCensus&) const = default;
};

ScriptCensus count_scripts(std::string_view text);
bool text_is_in_language(std::string_view text, std::string_view language);
std::string normalize_for_compare(std::string_view text);
bool looks_untranslated(std::string_view source_text, std::string_view translated_text,
                        std::string_view target_language);
Blocks find_untranslated_blocks(const Blocks& source, const Blocks& translated, std::string_view target_language);
void clean_translated_blocks(Blocks& blocks);
std::optional<std::string> clean_translated_line(std::string_view line);
std::optional<std::string> detect_source_language(const Blocks& blocks);
bool is_auto_language(std::string_view language);
bool blocks_have_text(const Blocks& blocks);
std::string collapse_whitespace(std::string_view text);
bool block_texts_equal(const Blocks& a, const Blocks& b);

// Sentence marks dropped from the end of translated lines.
bool is_sentence_punctuation(char32_t c);
// Commas to spaces, white-space runs to one space, trimmed.
std::string commas_to_spaces_collapsed(std::string_view line);

}  // namespace quorle::translation
