#pragma once
// Places in subtitle texts where a hot word may have been misheard, found
// without a model: ASCII word sequences for foreign hot words, aliases, and
// same-sounding or same-initials runs of Chinese text. The model only sees
// these places; no place means no model call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/hot_word.h"
#include "records/subtitle.h"

namespace quorle::ai {

struct HotWordOption {
  std::string word;        // the hot word, trimmed
  std::string match_type;  // "word", "alias" or "pinyin"
  std::vector<std::string> aliases;
  bool operator==(const HotWordOption&) const = default;
};

struct HotWordCandidate {
  std::string current_text;
  std::string next_text;  // "" for the last segment
  std::string source;     // the segment text between start and end
  std::vector<HotWordOption> options;  // by word, byte order; one per word
  std::uint64_t segment_index = 0;
  std::uint64_t start = 0;  // UTF-8 byte offsets, end exclusive
  std::uint64_t end = 0;
  bool operator==(const HotWordCandidate&) const = default;
};

// Ordered by segment, then start, then end.
std::vector<HotWordCandidate> find_hot_word_candidates(const std::vector<SubtitleSegment7>& segments,
                                                       const std::vector<HotWordEntry>& entries);

// The form two texts are compared in: punctuation and spaces dropped, lower case.
std::string hot_word_match_key(std::string_view text);

// The source already is one of the option's aliases (by match key).
bool source_is_alias_of(const HotWordCandidate& candidate, const HotWordOption& option);

// Runs of ASCII letters and digits, lower-cased, joined by one space:
// "ChatGPT-4o!" -> "chatgpt 4o".
std::string ascii_word_key(std::string_view text);

// The ASCII letters of a pinyin text, lower-cased: "zhong1 guo2" -> "zhongguo".
std::string pinyin_letters(std::string_view text);

// Each character with a reading as its first reading, others kept:
// "中国AI" -> "zhong1guo2AI".
std::string toned_pinyin_text(std::string_view text);

}  // namespace quorle::ai
