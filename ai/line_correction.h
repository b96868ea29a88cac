#pragma once
// The line-based AI correction of batch transcription: a file's segment texts
// one per line, cut into chunks, each chunk corrected by one chat call that
// must give back exactly as many lines as it got. Whatever goes wrong with a
// chunk, its text comes back unchanged, so the caller can always put the
// lines back in place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"
#include "records/correction.h"
#include "records/json.h"
#include "records/record.h"
#include "records/subtitle.h"

namespace quorle::ai {

// The lines of `text`: cut at each line feed, a carriage return before it
// dropped; a final line feed gives no empty last line, inner empty lines count.
std::vector<std::string> split_text_lines(std::string_view text);

// The lines of `text`, `per_chunk` at a time (0 is taken as 1), each chunk
// joined by line feeds. An empty text gives no chunk.
std::vector<std::string> chunk_lines(std::string_view text, std::size_t per_chunk);

using LineCorrections = std::vector<std::vector<WordCorrection>>;

// One list of corrections per element of `lines`, which must be an array of
// arrays of corrections; anything else fails the whole reading.
Result<LineCorrections> read_line_corrections(const json::Json& lines);

// A word as a value: all six keys, an absent one as null.
json::Json line_word_value(const WordLevel6& word);
// A segment as a value for the task report: end, id, start, text, words.
json::Json line_segment_value(const SubtitleSegment6& segment);
// The segment list as compact text, each segment's keys in declaration order.
std::string line_segments_text(const std::vector<SubtitleSegment6>& segments);

struct LineChunkCorrection {
  std::string text;             // the corrected lines, or the chunk text unchanged
  LineCorrections corrections;  // one list per line; empty after a failure
  std::uint64_t chunk_index = 0;
  std::optional<std::string> error;
};

// The system prompt used when the user has none: it names the line count
// three times.
std::string default_line_correction_prompt(std::size_t line_count);

// The system prompt for a chunk: the user's prompt with the chunk text filled
// in, or the default when the user's is blank or made for translation (the
// latter is noted on standard output).
std::string line_correction_prompt(const std::optional<std::string>& custom_prompt, std::string_view chunk_text,
                                   std::size_t line_count);

// Corrects one chunk with one chat call. Never fails: a failure is in
// `error`, printed with the chunk's number, and leaves the text unchanged.
// A reply of the wrong line count, or whose corrections are not one list per
// line, also leaves the text unchanged. Corrections whose positions do not
// name their `wrong` text in the input line are dropped.
LineChunkCorrection correct_line_chunk(const std::string& chunk_text, const std::string& endpoint,
                                       const std::string& api_key, const std::string& model,
                                       const std::optional<std::string>& custom_prompt, std::uint64_t chunk_index,
                                       const llm::LlmCallOptions& options = {});

}  // namespace quorle::ai

namespace quorle::records {

template <>
struct Record<ai::LineChunkCorrection> {
  using T = ai::LineChunkCorrection;
  static constexpr std::string_view name = "LineChunkCorrection";
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("corrections", &T::corrections),
      field("chunk_index", &T::chunk_index),
      field("error", &T::error),
  };
};

}  // namespace quorle::records
