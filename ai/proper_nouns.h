#pragma once
// English proper-noun correction, the shared vocabulary: where the English
// words of a line lie (UTF-8 byte offsets, never character counts), which
// subtitle lines are sent to the model with what context, and how those
// lines are grouped into requests of about ten English words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/subtitle.h"

namespace quorle::ai {

struct EnglishWord {
  std::string text;
  std::size_t start = 0;  // byte offsets into the scanned text, end exclusive
  std::size_t end = 0;
  bool operator==(const EnglishWord&) const = default;
};

// Words start at an ASCII letter and run on through ASCII letters, digits and
// ' - . _ ("GPT-4o", "Node.js", "end." are one word each; "3D" gives "D").
std::vector<EnglishWord> extract_english_words(std::string_view text);

struct ProperNounCandidate {
  std::vector<std::string> top_context;  // up to two lines before, in order
  std::string target_text;
  std::vector<std::string> bottom_context;  // up to two lines after
  std::uint64_t index = 0;                  // position in the caller's segment list
  bool operator==(const ProperNounCandidate&) const = default;
};

struct ProperNounBatch {
  std::vector<ProperNounCandidate> candidates;
  std::uint64_t word_count = 0;  // sum of the candidates' weights
};

// English words per request, and requests per group of calls made together.
inline constexpr std::uint64_t kProperNounBatchWords = 10;
inline constexpr std::size_t kProperNounGroupSize = 10;

// Lines holding both an English word and a CJK ideograph, with the texts of
// the two lines before and after them, untrimmed.
std::vector<ProperNounCandidate> collect_proper_noun_candidates(const std::vector<SubtitleSegment6>& segments);

// A candidate weighs its number of English words, at least 1. A batch closes
// before a candidate that would take it past ten words; a heavier candidate
// gets a batch of its own.
std::vector<ProperNounBatch> batch_proper_noun_candidates(const std::vector<ProperNounCandidate>& candidates);

}  // namespace quorle::ai
