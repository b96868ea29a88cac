/*
 * Copies segments and their words between the two record forms, keeping order and times; a
 * segment's `speaker_id` is not carried to the page.
 */
#include "text/line_records.h"

#include <charconv>

namespace quorle::text {

std::vector<Segment> segments_from_frontend(const std::vector<FrontendSegment>& segments) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    std::vector<WordTimestamp> words;
    words.reserve(s.words.size());
    for (const auto& w : s.words) {
      // A present but empty `text` wins over `word`; with neither, the word is kept with an empty
      // text and its times.
      words.push_back({w.text ? *w.text : w.word.value_or(std::string{}), w.start, w.end, std::nullopt});
    }
    out.push_back(Segment{std::nullopt, s.start, s.end, s.text, std::move(words)});
  }
  return out;
}

std::vector<FrontendSegment> segments_to_frontend(const std::vector<Segment>& segments) {
  std::vector<FrontendSegment> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    FrontendSegment p;
    // Room for the 20 digits of the largest 64-bit index; to_chars adds no terminator, so `r.ptr`
    // marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    p.id = std::string(buf, r.ptr);
    p.text = s.text;
    p.start = s.start;
    p.end = s.end;
    if (s.words) {
      for (const auto& w : *s.words) p.words.push_back({w.word, std::nullopt, w.start, w.end, std::nullopt});
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorle::text
