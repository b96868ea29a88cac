/*
 * Converts transcripts between SRT text, service JSON, Segment values, subtitle segments and
 * output JSON. Reading is lenient: an unreadable number becomes 0 and a malformed block or segment
 * is left out, so one bad entry does not lose the rest. Writing maps times that are not finite to
 * null through finite_or_null. Two JSON outputs exist side by side: the convert_online_ functions
 * write unrounded times with ids, and segment_to_value writes rounded times with speaker and
 * confidence. No state is kept between calls.
 */
#include "online/transcript_convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "llm/llm.h"
#include "records/record.h"
#include "text/text_split.h"
#include "text/utf8.h"

namespace quorle::online {

namespace {

// A whole piece in decimal floating-point syntax (an optional sign, "inf" and
// "nan" too); anything else, white space included, counts as 0.
double number_or_zero(std::string_view s) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is removed by hand. The second
  // check keeps "+-1" from then reading as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  if (s.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing characters make the piece 0, so "5x" is not 5. A value out of range, such as "1e999",
  // is 0 as well, whereas a literal "inf" passes through as infinity.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A block's index line: decimal digits for a 32-bit unsigned value, an
// optional "+" before them, nothing else.
bool is_index_line(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return false;
  std::uint32_t v = 0;
  // Parsing into an unsigned type rejects "-1", and 4294967296 fails as out of range, so such
  // lines are treated as ordinary text.
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  return ec == std::errc() && end == line.data() + line.size();
}

// JSON has no notation for infinity or NaN.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A number sent as a string, like "1", is not converted and counts as 0.
double number_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

// For "00:01:02,500" the sum is 0 * 3600 + 1 * 60 + 2 + 500 / 1000 = 62.5. Pieces have no upper
// limit, so 75 minutes simply count as 4500 seconds.
double parse_srt_timestamp(std::string_view text) {
  auto parts = text::split_on(text::trim(text), ":");
  if (parts.size() != 3) return 0;
  const double hours = number_or_zero(parts[0]);
  const double minutes = number_or_zero(parts[1]);
  // A third piece after another comma is ignored. Taking sec[0] relies on split_on giving at least
  // one piece even for empty text.
  auto sec = text::split_on(parts[2], ",");
  const double seconds = number_or_zero(sec[0]);
  const double millis = sec.size() > 1 ? number_or_zero(sec[1]) : 0;
  return ((hours * 3600 + minutes * 60) + seconds) + millis / 1000;
}

// Walks the lines with one index, i, looking for an index line, then a time line, then text. Index
// values are not kept or compared, so gaps, repeats and wrong order do not matter.
std::vector<Json> parse_online_srt(std::string_view srt) {
  const std::string unix_text = text::unix_line_ends(srt);
  const std::vector<std::string_view> lines = text::split_on(unix_text, "\n");
  std::vector<Json> out;
  std::size_t i = 0;
  const std::size_t n = lines.size();
  while (i < n) {
    std::string_view line = text::trim(lines[i]);
    if (line.empty() || !is_index_line(line)) {
      ++i;
      continue;
    }
    // An index on the last line has no time line after it, so nothing more can follow.
    if (i + 1 >= n) break;
    const std::string_view time_line = text::trim(lines[i + 1]);
    // Both lines are used up before the times are checked. If the check fails, the scan goes on
    // with the line after them, and a number there may open a new block.
    i += 2;
    auto times = text::split_on(time_line, " --> ");
    // The arrow must have its spaces and occur once; any other time line drops the block.
    if (times.size() != 2) continue;
    const double start = parse_srt_timestamp(times[0]);
    const double end = parse_srt_timestamp(times[1]);
    std::string body;
    bool first = true;
    // Only a blank line or the end of input closes the text, so a line such as "2" inside it stays
    // text. The blank line itself is consumed by the i++.
    while (i < n) {
      std::string_view t = text::trim(lines[i++]);
      if (t.empty()) break;
      if (!first) body += '\n';
      body += t;
      first = false;
    }
    Json block = Json::object();
    block["text"] = std::move(body);
    block["start"] = finite_or_null(start);
    block["end"] = finite_or_null(end);
    out.push_back(std::move(block));
  }
  return out;
}

WordTimestamp word_from_json_object(const Json& object) {
  WordTimestamp w;
  // A "word" that holds no string does not fall back to "text".
  auto it = object.find("word");
  if (it == object.end()) it = object.find("text");
  if (it != object.end() && it->is_string()) w.word = it->get<std::string>();
  w.start = number_member(object, "start");
  w.end = number_member(object, "end");
  // Without a numeric "probability" the confidence stays empty, which differs from a score of 0.
  if (auto p = object.find("probability"); p != object.end() && p->is_number())
    w.confidence = static_cast<float>(p->get<double>());
  return w;
}

// All or nothing: words already read are discarded once a non-object turns up.
std::optional<std::vector<WordTimestamp>> words_from_json_array(const Json& array) {
  std::vector<WordTimestamp> out;
  for (const Json& e : array) {
    if (!e.is_object()) return std::nullopt;
    out.push_back(word_from_json_object(e));
  }
  return out;
}

// Takes the values by copy because the word objects are edited in place before they are read.
std::vector<Segment> segment_from_json_object(std::vector<Json> values) {
  std::vector<Segment> out;
  for (Json& v : values) {
    if (v.is_object()) {
      if (auto words = v.find("words"); words != v.end() && words->is_array()) {
        for (Json& w : *words) {
          if (!w.is_object()) continue;
          // Scores are removed before reading, so the resulting words have no confidence even when
          // the service sent one.
          w.erase("confidence");
          w.erase("probability");
          w.erase("punctuation");
          if (auto word = w.find("word"); word != w.end()) {
            // An existing "text" is kept, even a null one; "word" goes away in either case.
            if (!w.contains("text")) w["text"] = *word;
            w.erase("word");
          }
        }
      }
    }
    if (auto s = records::from_value<Segment>(v)) out.push_back(std::move(*s));
  }
  return out;
}

Json convert_online_words(const WordTimestamp& word) {
  Json w = Json::object();
  w["text"] = word.word;
  w["start"] = finite_or_null(word.start);
  w["end"] = finite_or_null(word.end);
  return w;
}

// The index becomes the id, so callers must pass the segment's position in the list they send.
Json convert_online_segments(const Segment& segment, std::size_t index) {
  Json s = Json::object();
  s["id"] = static_cast<std::uint64_t>(index);
  s["start"] = finite_or_null(segment.start);
  s["end"] = finite_or_null(segment.end);
  s["text"] = segment.text;
  // Starts as an array so that a segment without words writes [] and never null.
  Json words = Json::array();
  if (segment.words)
    for (const auto& w : *segment.words) words.push_back(convert_online_words(w));
  s["words"] = std::move(words);
  return s;
}

Result<std::string> segments_to_json_string(const std::vector<Segment>& segments) {
  Json list = Json::array();
  for (std::size_t i = 0; i < segments.size(); ++i) list.push_back(convert_online_segments(segments[i], i));
  // An exception thrown while writing becomes a failed result instead of reaching the caller.
  try {
    return json::dump(list);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize segments: ") + e.what());
  }
}

// Speaker and word scores have no place in this shape and are lost here; ids count from 0 in list
// order.
std::vector<SubtitleSegment6> segments_to_subtitle_segments(const std::vector<Segment>& segments) {
  std::vector<SubtitleSegment6> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    SubtitleSegment6 sub;
    sub.id = i;
    sub.text = s.text;
    sub.start = s.start;
    sub.end = s.end;
    // The same string fills both "text" and "word", so a reader of either field finds it.
    if (s.words)
      for (const auto& w : *s.words) sub.words.push_back(WordLevel6{w.word, w.word, w.start, w.end, {}, {}});
    out.push_back(std::move(sub));
  }
  return out;
}

// Every segment gets a word list, possibly empty, so "no words known" can't be told from "no
// words" afterwards. The ids are dropped and order alone carries the position.
std::vector<Segment> subtitle_segments_to_segments(const std::vector<SubtitleSegment6>& segments) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const auto& sub : segments) {
    std::vector<WordTimestamp> words;
    words.reserve(sub.words.size());
    for (const auto& w : sub.words)
      words.push_back(WordTimestamp{w.text ? *w.text : w.word.value_or(""), w.start, w.end, std::nullopt});
    out.push_back(Segment{std::nullopt, sub.start, sub.end, sub.text, std::move(words)});
  }
  return out;
}

std::vector<TextSpan> to_plain_segments(const std::vector<WordTimestamp>& words) {
  std::vector<TextSpan> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(TextSpan{w.word, w.start, w.end});
  return out;
}

std::vector<WordTimestamp> from_plain_segments(const std::vector<TextSpan>& spans) {
  std::vector<WordTimestamp> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.push_back(WordTimestamp{s.text, s.start, s.end, std::nullopt});
  return out;
}

// 1.2345 s becomes 1234.5, rounds to 1235 and is written as 1.235. The finite check comes last, so
// it also covers a product that overflows.
Json serialize_rounded_time_field(double seconds) { return finite_or_null(std::round(seconds * 1000.0) / 1000.0); }

Json word_timestamp_to_value(const WordTimestamp& word) {
  Json w = Json::object();
  w["word"] = word.word;
  w["start"] = serialize_rounded_time_field(word.start);
  w["end"] = serialize_rounded_time_field(word.end);
  // Set first so the key is present even when there is no usable score.
  w["confidence"] = nullptr;
  if (word.confidence && std::isfinite(*word.confidence)) {
    // The 32-bit value as its shortest text reads it, not its widened digits.
    const std::string text = json::format_f32(*word.confidence);
    // Widened directly, 0.87f would print as 0.8700000047683716; going through the text "0.87"
    // gives the double that prints as 0.87.
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    w["confidence"] = v;
  }
  return w;
}

Json segment_to_value(const Segment& segment) {
  Json s = Json::object();
  s["speaker_id"] = segment.speaker_id ? Json(*segment.speaker_id) : Json(nullptr);
  s["start"] = serialize_rounded_time_field(segment.start);
  s["end"] = serialize_rounded_time_field(segment.end);
  s["text"] = segment.text;
  if (segment.words) {
    Json words = Json::array();
    for (const auto& w : *segment.words) words.push_back(word_timestamp_to_value(w));
    s["words"] = std::move(words);
  } else {
    // Keeps "not known" apart from an empty list, which is written as [].
    s["words"] = nullptr;
  }
  return s;
}

// Settings come from the LLM client's builder, so a change there also reaches transcription
// requests.
platform::http::Options build_online_http_client() { return llm::build_llm_http_client({}); }

}  // namespace quorle::online
