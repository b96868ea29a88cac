#pragma once
// Chapters from a subtitle track: the lines go to the model as timed text in
// chunks of bounded length, one request per chunk, a bounded number at once;
// each chunk's chapters are held inside the chunk's time range, and the whole
// run is merged, sorted and rid of repeats. The run is one "chapter" task with
// the maker's service.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm_settings.h"
#include "records/chapter.h"
#include "records/json.h"
#include "records/record.h"
#include "records/result.h"

namespace quorle::ai {

using ChapterChunk = std::vector<ChapterSegment>;

// What one chunk brought back: its chapters and its call's token usage.
struct ChapterChunkResult {
  std::vector<ChapterItem> chapters;
  std::uint32_t tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

struct ChapterGenerationResult {
  std::vector<ChapterItem> chapters;
  std::uint32_t tokens = 0;
  std::uint64_t duration = 0;  // milliseconds
};

inline constexpr std::uint64_t kChapterChunkLimit = 3200;  // characters per chunk
inline constexpr std::uint64_t kMaxChapterRequests = 8;    // in flight at once
inline constexpr std::string_view kChapterCancelled = "用户取消执行";

// hh:mm:ss; negative and NaN count as 0, hours may grow past two digits.
std::string format_chapter_time(double seconds);
// "[start - end] text" with the text trimmed.
std::string format_chapter_line(const ChapterSegment& segment);
std::string format_chapter_input(const ChapterChunk& chunk);
// Consecutive chunks whose lines (untrimmed, in characters) add up to at most
// `limit`; a line longer than the limit gets a chunk of its own.
std::vector<ChapterChunk> chunk_chapter_segments(const std::vector<ChapterSegment>& segments, std::uint64_t limit);
std::string build_chapter_system_prompt(std::string_view user_prompt);

// Starts clamped into [lower, upper] (upper below lower: lower), texts
// trimmed, chapters without title or content dropped.
std::vector<ChapterItem> normalize_chapters(std::vector<ChapterItem> chapters, double lower, double upper);
// Drops a chapter that repeats the last one kept: starts within 0.01 s and
// the same title and content.
std::vector<ChapterItem> dedup_adjacent_chapters(const std::vector<ChapterItem>& chapters);
std::vector<json::Json> chapters_to_json(const std::vector<ChapterItem>& chapters);

// One chunk's model call, reply reading and clamping. `service_token` goes in
// x-api-token; none: the header is not sent.
Result<ChapterChunkResult> request_chapters(const ChapterChunk& chunk, const std::string& endpoint,
                                            const std::string& key, const std::string& model,
                                            const std::string& system_prompt,
                                            const std::optional<std::string>& service_token);

struct GenerateChaptersInput {
  std::string segments_json;
  std::string prompt;
  LlmArgs llm;  // the command's endpoint, key, model and concurrency arguments
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // current, total, percentage; none: no progress is reported.
  std::function<void(std::uint64_t, std::uint64_t, float)> progress;
};

Result<ChapterGenerationResult> generate_chapters(GenerateChaptersInput in);

}  // namespace quorle::ai

namespace quorle::records {

template <>
struct Record<ai::ChapterGenerationResult> {
  using T = ai::ChapterGenerationResult;
  static constexpr std::string_view name = "ChapterGenerationResult";
  static constexpr auto fields = std::tuple{
      field("chapters", &T::chapters),
      field("tokens", &T::tokens),
      field("duration", &T::duration),
  };
};

}  // namespace quorle::records
