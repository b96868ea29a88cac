#pragma once
// CTC forced alignment: the characters of a known text placed in the audio of one cut
// segment from a wav2vec2 character model's per-frame scores, then grouped into words
// (one per CJK character, one per ASCII letter/digit run, one zero-length word per
// punctuation mark). Times are seconds from the start of the scored audio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/result.h"
#include "records/segment.h"

namespace quorle::alignment {

// The scores of one piece of audio: one row of raw (unnormalised) scores per frame,
// column 0 the CTC blank.
struct Wav2Vec2Logits {
  std::vector<double> frame_times;  // start of each frame, seconds
  std::vector<std::vector<float>> logits;
  double duration = 0;
};

// One character to the model's output column.
using CtcVocab = std::unordered_map<char32_t, std::uint64_t>;

inline constexpr const char* kEmptyAlignText = "清理后的文本为空";
inline constexpr const char* kBacktrackFailed = "CTC 回溯失败";
inline constexpr const char* kEmptyVocab = "词汇表为空，无法对齐：请检查 vocab.json";

// White space and punctuation (ASCII, General Punctuation, CJK Symbols and
// Punctuation, Halfwidth and Fullwidth Forms) take no part; everything else does.
bool is_alignable_char(char32_t c);
std::u32string alignable_chars(std::string_view text);
// a-z are looked up as A-Z; a character the vocabulary lacks gets the blank's id 0.
std::vector<std::uint64_t> lookup_vocab_ids(std::u32string_view chars, const CtcVocab& vocab);
// Whether the vocabulary holds at least one of `chars` (after the a-z lookup rule).
bool vocab_holds_any(std::u32string_view chars, const CtcVocab& vocab);
// Why the vocabulary does not belong to the model that gave `scores` (an id at or
// beyond the widest frame), or nothing when every id names a column.
std::optional<std::string> vocab_beyond_model(const CtcVocab& vocab, const Wav2Vec2Logits& scores);
// Per frame, NaN scores ignored for the maximum; an empty frame stays empty.
std::vector<std::vector<float>> log_softmax_frames(const std::vector<std::vector<float>>& frames);

// Frames lie on a fixed 0.02 s grid whatever `frame_times` says. The back-tracking
// starts at the last frame, so with frames of equal width the words tile the audio
// from 0 to its end. An empty vocabulary is an error: every character would align as
// the blank and the times would mean nothing.
Result<std::vector<WordTimestamp>> ctc_align(std::string_view text, const Wav2Vec2Logits& scores,
                                             const CtcVocab& vocab);

}  // namespace quorle::alignment
