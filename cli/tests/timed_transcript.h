#pragma once
// A transcript fixture: one segment per line, one word per character
// (three-byte ideographs only), 0.2 s each.

#include <string>
#include <vector>

#include "records/json.h"

namespace quorle::cli {

inline json::Json timed_segments(const std::vector<std::string>& lines) {
  json::Json segments = json::Json::array();
  int tick = 0;
  for (const auto& line : lines) {
    json::Json words = json::Json::array();
    const int first = tick;
    for (std::size_t i = 0; i < line.size(); i += 3, ++tick)
      words.push_back(
          {{"confidence", 0.5}, {"end", (tick + 1) / 5.0}, {"start", tick / 5.0}, {"word", line.substr(i, 3)}});
    segments.push_back({{"end", tick / 5.0}, {"start", first / 5.0}, {"text", line}, {"words", words}});
  }
  return segments;
}

}  // namespace quorle::cli
