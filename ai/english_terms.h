#pragma once
// Local English term corrections for proper-noun lines the model left alone:
// the user's English hot words (with their aliases) matched word by word, and
// one built-in rule for "Cloud" that is really "Claude". Offsets are UTF-8
// byte offsets into the line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/proper_nouns.h"
#include "records/correction.h"
#include "records/hot_word.h"

namespace quorle::ai {

struct EnglishHotWordTerm {
  std::string word;                   // the hot word as stored; what a match is replaced by
  std::vector<std::string> variants;  // normalised forms of the word and its aliases, longest first
  bool operator==(const EnglishHotWordTerm&) const = default;
};

// The English words of `text`, ASCII-lowered, joined by single spaces.
std::string normalize_english_words(std::string_view text);

// Terms of every entry whose language is not Chinese ("zh..."); hot words
// without an English word give none.
std::vector<EnglishHotWordTerm> collect_english_terms(const std::vector<HotWordEntry>& entries);

// Runs of the line's words equal to a variant, not already the hot word and
// not overlapping an earlier match; sorted by start.
std::vector<WordCorrection> match_english_hot_word_terms(const ProperNounCandidate& candidate,
                                                         const std::vector<EnglishHotWordTerm>& terms);

// "Cloud" (exactly so) becomes "Claude" when the line or its context speaks
// of code, models or programming.
std::vector<WordCorrection> fix_cloud_as_claude(const ProperNounCandidate& candidate);

// The text with every correction put in; nothing when one of them does not
// sit exactly on its wrong text or two of them overlap.
std::optional<std::string> apply_text_corrections(std::string_view text, const std::vector<WordCorrection>& corrections);

}  // namespace quorle::ai
