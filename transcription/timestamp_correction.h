#pragma once
// For runs timed by the recogniser's own tokens: regroup all words on the speech spans
// that voice-activity detection found, and join Latin pieces of Japanese runs.
#include <string_view>
#include <vector>

#include "records/segment.h"
#include "transcription/vad_chunking.h"

namespace quorle::transcription {

// The words' trimmed texts, one space between them in a language written with spaces;
// Chinese, Japanese, Korean and Thai (and no language at all) join them unseparated.
std::string text_from_words(const std::vector<WordTimestamp>& words, std::string_view language);
std::vector<Segment> correct_timestamps_by_vad(std::vector<Segment> segments, const std::vector<Span>& spans,
                                               std::string_view language);
std::vector<Segment> merge_ascii_word_pieces(std::vector<Segment> segments);

}  // namespace quorle::transcription
