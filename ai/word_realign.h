#pragma once
// After a correction replaces a segment's text, its words still spell the old
// text. These give each word its piece of the new text, keeping its times.

#include "records/subtitle.h"

namespace quorle::ai {

// When the new text has as many matching characters as the words, each word
// takes its share; otherwise the words become one word spanning the segment
// with the full text, since no share can be trusted.
SubtitleSegment6 realign_segment_words(SubtitleSegment6 segment);

// Shares out the new text whatever its length (extra characters go to no word,
// words past its end keep their text) and logs each replaced word.
void apply_word_corrections(SubtitleSegment6& segment);

}  // namespace quorle::ai
