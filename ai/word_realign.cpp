/*
 * Compares a segment's text with its words' joined text, both normalised, and on a difference
 * hands the new characters to the words in order, as many to each as it had. One entry point does
 * this only when the totals agree and otherwise builds a single word; the other does it regardless
 * and prints what changed. Words that take a share keep their times.
 */
#include "ai/word_realign.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ai/match_text.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

std::string display_text(const WordLevel6& w) {
  if (w.text) return *w.text;
  if (w.word) return *w.word;
  return {};
}

struct Replaced {
  std::size_t word;
  std::string old_text;  // normalised
  std::string new_text;
};

// Gives each word with matching characters the next piece of `normalized`;
// returns the words it changed.
std::vector<Replaced> redistribute(std::vector<WordLevel6>& words, const std::u32string& normalized) {
  std::vector<Replaced> changed;
  std::size_t p = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string w = normalize_for_match(display_text(words[k]));
    const std::size_t c = text::count_code_points(w);
    // A word with no matching characters, such as bare punctuation, takes none and keeps its text.
    if (c == 0) continue;
    // Near the end the piece may be shorter than the word. With words "ab", "cd" and new text
    // "abx", the second word gets "x".
    const std::string piece = p < normalized.size() ? text::encode(std::u32string_view(normalized).substr(p, c)) : "";
    // Advances even when the word stays as it is, or later words would take the wrong characters.
    p += c;
    if (piece.empty() || piece == w) continue;
    // Both fields are set so that they agree. The piece is in normalised form, while unchanged
    // words keep their original spelling.
    words[k].text = piece;
    words[k].word = piece;
    changed.push_back({k, w, piece});
  }
  return changed;
}

// The normalised segment text when it differs from the normalised words, else none.
std::optional<std::u32string> changed_text(const SubtitleSegment6& s, std::size_t& word_chars) {
  const std::string n = normalize_for_match(s.text);
  std::string j;
  for (const auto& w : s.words) j += normalize_for_match(display_text(w));
  // Set before the comparison, so the caller gets the count in either case.
  word_chars = text::count_code_points(j);
  if (n == j) return std::nullopt;
  return text::decode(n);
}

}  // namespace

SubtitleSegment6 realign_segment_words(SubtitleSegment6 segment) {
  if (segment.words.empty()) return segment;
  std::size_t word_chars = 0;
  const auto n = changed_text(segment, word_chars);
  if (!n) return segment;
  if (n->size() == word_chars) {
    redistribute(segment.words, *n);
  } else {
    WordLevel6 whole;
    // Uses the raw segment text, not the normalised one, so punctuation and spacing survive.
    whole.text = segment.text;
    whole.word = segment.text;
    whole.start = segment.start;
    whole.end = segment.end;
    segment.words = {std::move(whole)};
  }
  return segment;
}

void apply_word_corrections(SubtitleSegment6& segment) {
  if (segment.words.empty()) return;
  std::size_t word_chars = 0;
  const auto n = changed_text(segment, word_chars);
  if (!n) return;
  for (const auto& r : redistribute(segment.words, *n)) {
    const std::string line = "[AI校正] word 纠错: '" + r.old_text + "' → '" + r.new_text + "' (segment " +
                             std::to_string(segment.id) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace quorle::ai
