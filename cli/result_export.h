#pragma once
// The files a command-line run leaves for the editor plug-ins: an SRT file and
// a JSON document with the word timings, side by side.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/ai_segment.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::cli {

// "HH:MM:SS,mmm" from whole milliseconds truncated toward zero; hours grow
// past two digits, NaN is 0, values beyond 64 bits are clamped.
std::string srt_time(double seconds);

// The SRT text: one block per segment, numbered from 1, texts as they are.
std::string srt_text(const std::vector<ResultSegment>& segments);

// A segment as cli_result.json and the result document keep it; non-finite
// times and confidences are null.
json::Json result_segment_value(const ResultSegment& segment);

// {"generated_at","lang","language","segments"}: segment ids count from 0.
json::Json result_document(const std::vector<ResultSegment>& segments, const std::string& language);

// Writes "<base>.srt" and "<json_base>.json" (`base` when none is given)
// into `folder` (which must exist) and gives their paths. Both are written
// and synced under temporary names first and renamed into place after: a
// failure leaves the earlier files as they were.
Result<std::pair<std::string, std::string>> export_srt_and_json(const std::vector<ResultSegment>& segments,
                                                                const std::string& folder, const std::string& base,
                                                                const std::string& language,
                                                                const std::optional<std::string>& json_base = {});

// Texts: whitespace runs (Unicode White_Space) become one blank, none at the
// ends. Words of only whitespace become " "; empty words stay empty.
void collapse_segment_whitespace(std::vector<ResultSegment>& segments);

}  // namespace quorle::cli
