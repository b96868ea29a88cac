/*
 * Builds words and segments with predictable times, so that tests can state expected starts and
 * ends by counting words.
 */
#pragma once
// Word lists for the text tests: one word per text, each lasting one second.

#include <string>
#include <vector>

#include "records/segment.h"

namespace quorle::text::testing {

// Word i runs from start + i to start + i + 1, without gaps, and has confidence 0.9.
inline std::vector<WordTimestamp> words_of(const std::vector<std::string>& texts, double start = 0) {
  std::vector<WordTimestamp> out;
  for (const auto& t : texts) {
    out.push_back({t, start, start + 1, 0.9f});
    start += 1;
  }
  return out;
}

inline std::vector<std::string> texts_of(const std::vector<WordTimestamp>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.word);
  return out;
}

// The text is independent of the words and empty unless given, so a test can make the two differ.
inline Segment segment_of(const std::vector<std::string>& texts, std::string text = {}) {
  auto words = words_of(texts);
  Segment s;
  s.text = std::move(text);
  // Both times are read from the words before the list is moved into the segment; an empty list
  // gives 0 to 0.
  s.start = words.empty() ? 0 : words.front().start;
  s.end = words.empty() ? 0 : words.back().end;
  s.words = std::move(words);
  return s;
}

}  // namespace quorle::text::testing
