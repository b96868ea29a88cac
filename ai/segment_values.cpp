/*
 * Turns corrected segments into JSON objects, building the word array of a segment first and then
 * the segment around it; the times and scores of both pass through one helper that writes NaN and
 * infinity as null.
 */
#include "ai/segment_values.h"

#include <cmath>

namespace quorle::ai {

namespace {

json::Json finite_or_null(double v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

}  // namespace

std::vector<json::Json> subtitle_segments_to_values(const std::vector<SubtitleSegment6>& segments) {
  std::vector<json::Json> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    // Starting from an explicit array gives [] for a segment without words.
    json::Json words = json::Json::array();
    for (const auto& w : s.words) {
      // An absent optional is written as null, not left out, so a word object has all six keys.
      auto opt_text = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); };
      auto opt_num = [](const std::optional<double>& v) { return v ? finite_or_null(*v) : json::Json(nullptr); };
      words.push_back({{"text", opt_text(w.text)},
                       {"word", opt_text(w.word)},
                       {"start", finite_or_null(w.start)},
                       {"end", finite_or_null(w.end)},
                       {"confidence", opt_num(w.confidence)},
                       {"probability", opt_num(w.probability)}});
    }
    out.push_back({{"id", s.id},
                   {"text", s.text},
                   {"start", finite_or_null(s.start)},
                   {"end", finite_or_null(s.end)},
                   {"words", std::move(words)}});
  }
  return out;
}

}  // namespace quorle::ai
