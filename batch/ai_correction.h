#pragma once
// The AI correction of a batch file: the segment texts go to a language model
// thirty lines at a time, five requests at once, and come back with corrected
// characters and words; times, words' timing and the number of segments stay.
// Unless the user's own endpoint is used, the run is one "correction" task
// with the maker's service.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/result.h"
#include "records/segment.h"
#include "records/subtitle.h"

namespace quorle::batch {

inline constexpr std::size_t kCorrectionLinesPerChunk = 30;
inline constexpr std::size_t kCorrectionChunksAtOnce = 5;

// "zh" when the first 20 texts hold CJK, else "en" when they hold an ASCII
// letter, else the configured language ("zh" for a blank one or "auto").
std::string guess_segments_language(const std::vector<Segment>& segments, const std::string& language);

// The user's correction prompt for the language, trimmed: tried under the
// language, "zh" for "auto", the selected language, "zh" and "en".
std::optional<std::string> pick_correction_prompt(const std::map<std::string, std::string>& prompts,
                                                  const std::string& language,
                                                  const std::optional<std::string>& selected_language);

// Segments as the AI steps take them: ids counted from `first_id`, each word
// with its text in both text and word, its confidence as both scores.
std::vector<SubtitleSegment6> segments_to_correction_input(const std::vector<Segment>& segments,
                                                           std::uint64_t first_id);

// And back: no speaker, a word list always, a word's score from its
// probability, else its confidence.
template <class Word>
std::vector<Segment> correction_output_to_segments(const std::vector<SubtitleSegment<Word>>& segments) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    std::vector<WordTimestamp> words;
    words.reserve(s.words.size());
    for (const auto& w : s.words) {
      std::optional<double> score = w.probability ? w.probability : w.confidence;
      std::optional<float> confidence;
      if (score) confidence = static_cast<float>(*score);
      words.push_back(WordTimestamp{w.text ? *w.text : w.word.value_or(""), w.start, w.end, confidence});
    }
    out.push_back(Segment{std::nullopt, s.start, s.end, s.text, std::move(words)});
  }
  return out;
}

struct CorrectionConnection {
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string service_token;
  bool uses_own_endpoint = false;  // no service task then
};

// The line correction of the segments in `segments_json` (a list of
// SubtitleSegment). Each segment's text gives its own lines (an empty text
// one empty line), and each segment gets its own lines back, so a text
// holding a line break cannot shift the lines of the segments after it.
// Errors: "Failed to parse segments: ...", "Segments is empty", the refused
// task start after one space, "用户取消执行".
Result<std::vector<SubtitleSegment6>> ai_correct_subtitle_lines(const std::string& segments_json,
                                                                const CorrectionConnection& connection,
                                                                const std::optional<std::string>& custom_prompt,
                                                                std::size_t chunks_at_once,
                                                                const std::atomic<bool>* cancel);

// The step as a batch file runs it: the settings of app.json, the prompt for
// the segments' language, and the segments back with corrected texts.
Result<std::vector<Segment>> batch_ai_correct_segments(const std::vector<Segment>& segments,
                                                       const std::string& language, const std::atomic<bool>* cancel);

}  // namespace quorle::batch
