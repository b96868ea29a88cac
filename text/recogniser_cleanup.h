#pragma once
// Repairs of recogniser and aligner output: white-space runs, spaces between
// Chinese characters, letters spelled out one by one, filler words, closing
// sentence marks, and marks glued to a word.

#include <string>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// Han ideographs of every plane the recognisers emit (kana and Hangul are not).
bool is_han_ideograph(char32_t c);

// Text white-space runs collapsed to one space and trimmed; a word of white
// space alone becomes exactly " ".
void sanitize_transcript_segments(std::vector<Segment>& segments);
std::string remove_spaces_between_cjk(std::string_view text);
bool is_punctuation_only(std::string_view text);
std::vector<Segment> join_spaced_letters(std::vector<Segment> segments);
bool is_filler_word(std::string_view word);
std::vector<Segment> remove_filler_words(std::vector<Segment> segments);
std::vector<Segment> trim_sentence_end_punctuation(std::vector<Segment> segments);
// The word cut into runs of text and single break marks, with shares of its time.
std::vector<WordTimestamp> split_word_at_punctuation(const WordTimestamp& word);

}  // namespace quorle::text
