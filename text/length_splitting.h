#pragma once
// Segments longer than the maximum line length cut between words, and short
// pauses between segments closed so a line stays up until the next one.

#include <cstddef>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// Non-space characters when the text has a wide (CJK or full-width)
// character, otherwise its white-space separated words (at least 1).
std::size_t text_length_units(std::string_view text);
// The end of a line: a long closing sentence mark does not stretch it.
double segment_end_from_words(const std::vector<WordTimestamp>& words);
std::vector<Segment> process_whisper_result(std::vector<Segment> segments, std::size_t max_length);
std::vector<Segment> close_segment_gaps(std::vector<Segment> segments, double threshold_seconds);

}  // namespace quorle::text
