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

// The "transcription" member of app.json's "app_config" (or "appConfig"),
// read afresh on every call; nothing when any step is missing.
std::optional<json::Json> load_format_options();

// Reads the options from app.json.
std::vector<Segment> format_transcribe_result(std::vector<Segment> segments, std::string_view language);
// With options given (the "transcription" object, or nothing for the defaults).
std::vector<Segment> format_transcribe_result(std::vector<Segment> segments, std::string_view language,
                                              const std::optional<json::Json>& options);

// 百分之 followed by a numeral becomes the number and "%".
std::string convert_percent_phrases(std::string_view text);
std::string format_chinese_punctuation(std::string_view text);
void drop_blank_words(std::vector<WordTimestamp>& words);

}  // namespace quorle::text
