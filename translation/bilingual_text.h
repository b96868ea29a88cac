#pragma once
// Fitting model replies onto the blocks of one bilingual side, and joining a
// top and a bottom text into the two lines of a bilingual block.

#include <string>
#include <string_view>
#include <vector>

#include "translation/srt_blocks.h"

namespace quorle::translation {

// Commas to spaces, spaces collapsed, trailing sentence marks removed (a space
// left at the end stays).
std::string clean_subtitle_line(std::string_view line);
// Trimmed reply lines without blank lines, bare numbers, time lines and fences.
std::vector<std::string> reply_text_lines(std::string_view reply);
std::string reply_text_or_source(std::string_view reply, std::string_view source);
std::string clean_translated_text(std::string_view translated, std::string_view source);
Blocks apply_reply_lines_to_blocks(std::string_view reply, const Blocks& blocks);
std::string bilingual_block_text(std::string_view top, std::string_view bottom, std::string_view source);
Blocks merge_bilingual_blocks(const Blocks& source, const Blocks& top, bool top_translated, const Blocks& bottom,
                              bool bottom_translated, std::string_view source_language,
                              std::string_view bottom_language);

}  // namespace quorle::translation
