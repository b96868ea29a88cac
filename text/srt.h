#pragma once
// SRT text taken apart: cue texts joined into running manuscript text with
// the language's commas and full stops, and bilingual cues split into two
// monolingual SRT texts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/result.h"

namespace quorle::text {

struct SrtCue {
  std::string text;
  double start = 0;
  double end = 0;
};

// H:M:S with a comma or full stop before the fraction; hours are required.
std::optional<double> srt_time_to_seconds(std::string_view time);
// The mark appended unless the text is empty or already ends with a closing mark.
std::string append_closing_mark(std::string text, std::string_view mark);
// No language counts as Chinese; an empty one does not.
Result<std::string> parse_srt(std::string_view srt, const std::optional<std::string>& language);
// (upper-line SRT, lower-line SRT), or nothing when no cue has a text line.
std::optional<std::pair<std::string, std::string>> parse_srt_blocks(std::string_view srt);

}  // namespace quorle::text
