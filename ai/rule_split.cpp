/*
 * Splits segments that measure longer than the limit and passes the rest through, giving new
 * consecutive ids to all. Text with CJK goes straight to the word-by-word fill; other text is
 * first cut at conjunctions, and only runs still too long are filled word by word. The id maps
 * lead from the new segments back to their sources.
 */
#include "ai/rule_split.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "text/utf8.h"

namespace quorle::ai {

namespace {

constexpr std::array<std::string_view, 7> kConjunctions{"for", "and", "nor", "but", "or", "yet", "so"};

using Run = std::vector<Word>;

std::uint32_t run_units(const Word* first, const Word* last) {
  std::uint32_t total = 0;
  for (auto* w = first; w != last; ++w) total += line_length_units(word_text(*w));
  return total;
}

// Fills pieces word by word; the word that crosses `max` closes its piece.
void length_pass(const Word* first, const Word* last, std::uint32_t max, std::vector<Run>& out) {
  Run piece;
  std::uint32_t total = 0;
  for (auto* w = first; w != last; ++w) {
    piece.push_back(*w);
    total += line_length_units(word_text(*w));
    // Tested after adding, so a piece can exceed the limit by its last word. With a limit of 10
    // and four words of 4 units, the first piece takes three words (12) and the second one.
    if (total > max) {
      out.push_back(std::move(piece));
      piece.clear();
      total = 0;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
}

void fit_or_length_pass(const Word* first, const Word* last, std::uint32_t max, std::vector<Run>& out) {
  if (run_units(first, last) <= max)
    out.emplace_back(first, last);
  else
    length_pass(first, last, max, out);
}

std::vector<Run> cut(const Segment& s, std::uint32_t max) {
  std::vector<Run> out;
  const Word* w = s.words.data();
  const std::size_t n = s.words.size();
  if (contains_cjk(s.text)) {
    length_pass(w, w + n, max, out);
    return out;
  }
  std::vector<std::size_t> candidates;
  // A conjunction among the last two words is no cut point, so a cut leaves at least three words
  // behind it. Written as i + 2 < n because n - 2 would wrap for a single word.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    // The whole word must match: "And" does, "and," with its comma does not.
    auto lower = text::to_lower(word_text(s.words[i]));
    for (auto c : kConjunctions)
      if (lower == c) candidates.push_back(i);
  }
  if (candidates.empty()) {
    length_pass(w, w + n, max, out);
    return out;
  }
  std::size_t begin = 0;
  for (std::size_t c : candidates) {
    // Skips a conjunction that opens the segment, which would give an empty run.
    if (c <= begin) continue;
    fit_or_length_pass(w + begin, w + c, max, out);
    begin = c;
  }
  fit_or_length_pass(w + begin, w + n, max, out);
  return out;
}

}  // namespace

RuleSplitResult split_segments_by_rules(std::vector<Segment> segments, std::uint32_t max) {
  RuleSplitResult r;
  std::uint64_t next = 0;
  for (auto& s : segments) {
    // Kept before the id is overwritten; the maps need the old one.
    const std::uint64_t source = s.id;
    if (s.words.empty() || run_units(s.words.data(), s.words.data() + s.words.size()) <= max) {
      s.id = next;
      r.source_by_id[next++] = source;
      r.segments.push_back(std::move(s));
      continue;
    }
    std::vector<Segment> pieces;
    for (auto& run : cut(s, max)) {
      auto piece = sentence_from_words(run, next, s.end);
      r.source_by_id[next++] = source;
      pieces.push_back(std::move(piece));
    }
    // Each piece ends where the next begins and the last where the segment
    // ended: pieces that all ran to the segment's end would be cues on top of
    // each other.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) pieces[i].end = std::max(pieces[i].start, pieces[i + 1].start);
    // Copied, not moved, because the pieces are stored again below.
    r.segments.insert(r.segments.end(), pieces.begin(), pieces.end());
    // One piece is no split: when only the last word crosses the limit, the fill returns
    // everything as a single run.
    if (pieces.size() >= 2) r.pieces_by_source[source] = std::move(pieces);
  }
  return r;
}

Result<std::vector<Segment>> read_split_segments(const std::string& segments_json) {
  auto segments = records::from_text<std::vector<Segment>>(segments_json);
  if (!segments) return fail("Failed to parse segments: " + segments.error());
  if (segments->empty()) return fail("Segments is empty");
  return segments;
}

Result<SplitResult> split_subtitle_segments(const std::string& segments_json, std::uint32_t max) {
  auto segments = read_split_segments(segments_json);
  if (!segments) return fail(segments.error());
  auto r = split_segments_by_rules(std::move(*segments), max);
  // Moving the segments out leaves the map intact, so its size still gives the number of source
  // ids that were split.
  return SplitResult{std::move(r.segments), r.pieces_by_source.size()};
}

}  // namespace quorle::ai
