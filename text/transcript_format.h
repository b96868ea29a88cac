#pragma once
// The last text pass over a finished transcription: numbers, units and
// percentages in digits, spaces and punctuation per language, interjections
// removed, short gaps closed and overlaps repaired.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/segment.h"

namespace quorle::text {

// `options` is the "transcription" object of the settings (nothing: the
// defaults).
std::vector<Segment> format_transcribe_result(std::vector<Segment> segments, std::string_view language,
                                              const std::optional<json::Json>& options);

// 百分之 followed by a numeral becomes the number and "%".
std::string convert_percent_phrases(std::string_view text);
std::string format_chinese_punctuation(std::string_view text);
void drop_blank_words(std::vector<WordTimestamp>& words);

}  // namespace quorle::text
