#pragma once
// Helpers of the burn-in runs: ffmpeg's -progress lines as a percentage, a
// file path made safe inside a filter graph, and the guard against writing
// over the input video.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/result.h"

namespace quorle::media {

// (percent 0..100, seconds reached) of one "out_time_us=", "out_time_ms=" (both
// microseconds) or "out_time=H:M:S" line; nothing for any other line or when
// `total_seconds` is not above 0.
std::optional<std::pair<double, double>> parse_ffmpeg_progress_line(std::string_view line, double total_seconds);

// A path as a file argument of a filter inside -vf or -filter_complex. Two
// levels of backslash escapes and no quotes: `\ ' :` for the option value,
// then `\ ' [ ] , ;` for the graph, so apostrophes, colons and commas in a
// path survive both parsers.
std::string escape_ffmpeg_filter_path(std::string_view path);

// "/" → "\" (the form Windows tools expect); nothing else changes.
std::string to_windows_separators(std::string_view path);

// The comparable form of a path text: "\" separators, none at the end, lower case.
std::string normalize_path_separators(std::string_view path);

// Refuses an output that names the input video: as texts in the comparable
// form, as paths with links, "." and ".." resolved, or as one file on disk.
Result<void> check_output_differs_from_input(std::string_view output, std::string_view input);

}  // namespace quorle::media
