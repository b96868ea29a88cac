#pragma once
// Small text helpers of the segment splitting and the language guess.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// The first `limit` text lines of an SRT text (index, timing and blank lines
// passed over), as slices of the input without their line ends.
std::vector<std::string_view> srt_text_lines(std::string_view srt, std::size_t limit);

// Each word through `transform`; the resulting words whose text is not blank.
std::vector<WordTimestamp> collect_nonblank_words(
    std::vector<WordTimestamp> words, const std::function<std::vector<WordTimestamp>(WordTimestamp)>& transform);

// `start` plus the CJK ideographs (kana, Hangul and punctuation not counted) in the word texts.
std::size_t count_cjk_ideographs(const std::vector<WordTimestamp>& words, std::size_t start);

// The text without the characters at both ends that are neither letters,
// numbers nor one of % , .
std::string_view trim_to_word_chars(std::string_view text);

}  // namespace quorle::text
