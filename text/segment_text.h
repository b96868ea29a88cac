#pragma once
// The display text of a segment rebuilt from its words: CJK words touch,
// other words get one space, punctuation clings to its word, and a word of
// white space alone stands for one explicit gap.

#include <string>
#include <vector>

#include "records/segment.h"

namespace quorle::text {

// Kana, CJK ideographs (base and extension A) and Hangul syllables.
constexpr bool is_cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}
constexpr bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

std::string segments_text(const std::vector<WordTimestamp>& words);

}  // namespace quorle::text
