#pragma once
// Moving an online transcript between the shapes its steps use: the service's
// SRT text and JSON segment values, the segments of the text passes, the
// subtitle segments of the AI steps, and the JSON the front end receives.
// All pure functions over values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "records/json.h"
#include "records/result.h"
#include "records/segment.h"
#include "records/subtitle.h"

namespace quorle::online {

using json::Json;

// Timed text without words or scores.
struct TextSpan {
  std::string text;
  double start = 0;
  double end = 0;
  bool operator==(const TextSpan&) const = default;
};

// "HH:MM:SS,mmm" in seconds; anything unreadable counts as 0.
double parse_srt_timestamp(std::string_view text);

// One {"text","start","end"} object per SRT block, in order. Malformed blocks
// are dropped; a block's text runs on to the next blank line.
std::vector<Json> parse_online_srt(std::string_view srt);

// A service word object: "word" (else "text"), "start", "end", and
// "probability" as its confidence.
WordTimestamp word_from_json_object(const Json& object);
// Nothing when an element is not an object.
std::optional<std::vector<WordTimestamp>> words_from_json_array(const Json& array);

// The values that read as segments (word scores and punctuation dropped,
// "word" moved to "text"); the others are left out.
std::vector<Segment> segment_from_json_object(std::vector<Json> values);

// The JSON text the AI line split takes: ids by position, words as
// {"end","start","text"}, compact.
Json convert_online_words(const WordTimestamp& word);
Json convert_online_segments(const Segment& segment, std::size_t index);
Result<std::string> segments_to_json_string(const std::vector<Segment>& segments);

std::vector<SubtitleSegment6> segments_to_subtitle_segments(const std::vector<Segment>& segments);
std::vector<Segment> subtitle_segments_to_segments(const std::vector<SubtitleSegment6>& segments);

std::vector<TextSpan> to_plain_segments(const std::vector<WordTimestamp>& words);
std::vector<WordTimestamp> from_plain_segments(const std::vector<TextSpan>& spans);

// Seconds rounded to milliseconds, halves away from zero; null when not finite.
Json serialize_rounded_time_field(double seconds);
Json word_timestamp_to_value(const WordTimestamp& word);
// {"end","speaker_id","start","text","words"}, times rounded.
Json segment_to_value(const Segment& segment);

// The HTTP settings of every online transcription request: the client's
// defaults with no proxy of any kind. Each request sets its own time-out.
platform::http::Options build_online_http_client();

}  // namespace quorle::online
