/*
 * Holds the settings as plain members and describes them to the record layer, which matches object
 * keys by name and array elements by position. Fields marked as defaulted may be missing from the
 * input; the others must be present.
 */
#pragma once
// The settings of one online transcription, as the front end passes them.

#include <cstdint>
#include <string>
#include <vector>

#include "records/hot_word.h"
#include "records/record.h"

namespace quorle {

struct TranscriptOptions {
  std::string audio_file_path;
  std::string main_language;
  std::string api_token;
  std::uint32_t max_line_length = 0;
  // Applies to options built in code; reading uses the default in the Record below, so the two
  // must be kept equal.
  std::string remote_transcription_model = "qwen3-asr-flash";
  double audio_duration = 0;  // seconds
  bool enable_ai_correction = false;
  bool enable_ai_split = true;
  bool enable_ai_hot_words_replace = true;
  std::vector<HotWordEntry> hot_words;

  bool operator==(const TranscriptOptions&) const = default;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<TranscriptOptions> {
  using T = TranscriptOptions;
  static constexpr std::string_view name = "TranscriptOptions";
  static constexpr bool array_form = true;
  // A member initialiser does not make a field optional on reading: `max_line_length` starts at 0,
  // yet input without it is an error.
  static constexpr auto fields = std::tuple{
      field("audio_file_path", &T::audio_file_path),
      field("main_language", &T::main_language),
      field("api_token", &T::api_token),
      field("max_line_length", &T::max_line_length),
      field("remote_transcription_model", &T::remote_transcription_model).defaulted(+[] {
        return std::string("qwen3-asr-flash");
      }),
      field("audio_duration", &T::audio_duration),
      field("enable_ai_correction", &T::enable_ai_correction),
      field("enable_ai_split", &T::enable_ai_split).defaulted(+[] { return true; }),
      field("enable_ai_hot_words_replace", &T::enable_ai_hot_words_replace).defaulted(+[] { return true; }),
      field("hot_words", &T::hot_words).defaulted(),
  };
};

}  // namespace quorle::records
