#pragma once
// ASS (v4.00+) documents for burning subtitles into video: SRT text plus one
// style become a header, a style named Default and one Dialogue per block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/subtitle_style.h"

namespace quorle::text {

// The whole ASS document. Blocks are separated by "\n\n"; blocks without a
// "start --> end" line or without text are left out, so this never fails.
std::string write_ass_subtitle(std::string_view srt, const SubtitleStyle& style);

// "00:01:02,345" → "0:01:02.34"; text without three ":" parts → "0:00:00.00".
std::string srt_time_to_ass(std::string_view time);

// A colour name or "#RRGGBB" as eight hex digits in ASS order (alpha, blue,
// green, red), without "&H"; anything else is white.
std::string ass_color(std::string_view color);

// One side of a bilingual block: the first text line ("top"), the last
// ("bottom"), or all lines joined with "\N" (any other mode). Nothing for a
// block without text.
std::optional<std::string> srt_block_side(std::string_view mode, std::string_view block);

// The lines trimmed of white space, blank ones dropped.
std::vector<std::string> trimmed_text_lines(const std::vector<std::string_view>& lines);

// The document of one side of an SRT text (line ends "\r\n" read as "\n").
std::string srt_to_ass(std::string_view srt, const SubtitleStyle& style, std::string_view side);

}  // namespace quorle::text
