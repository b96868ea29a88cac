#pragma once
// One file of a batch translation: the transcription that a batch
// transcription left in the project's "transcriptions" folder is translated
// into one language, or into an upper and a lower language, optionally run
// through the hot-word replacement, and written back in its place (a
// bilingual run adds an "_1" and an "_2" pair for its two languages).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/progress.h"
#include "records/batch.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::batch {

struct BatchTranslationFileOutcome {
  enum class Kind { Completed, Skipped, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // skipped, failed
  std::string srt_path, json_path;  // completed
  std::uint32_t input_tokens = 0, output_tokens = 0;
};

// `position` and `total` place the file in its run, for the step events.
BatchTranslationFileOutcome process_batch_translation_file(const EventSink& sink, const std::string& task_id,
                                                           const BatchTranslationFileInput& file,
                                                           const BatchTranslationConfig& config,
                                                           const std::shared_ptr<std::atomic<bool>>& cancel,
                                                           std::uint32_t position, std::uint32_t total);

// The segment values of one SRT and JSON pair.
struct TranslationOutputFiles {
  std::vector<json::Json> segments;
  std::string srt_path;
  std::string json_path;
};

// Every file is written beside its target first; only when all are written
// are they renamed into place, in the order given, so a failure leaves the
// later pairs as they were. Errors: "写入 SRT 文件失败: ..." or
// "写入 JSON 文件失败: ...". Folders are not created.
Result<void> write_batch_translation_outputs(const std::vector<TranslationOutputFiles>& pairs);

// The SRT text of segment values: numbered blocks, one empty line between.
std::string translation_srt_text(const std::vector<json::Json>& segments);

// The `segments` array of a result file; none when the file or the array
// cannot be had.
std::optional<std::vector<json::Json>> load_transcription_segments(const std::string& json_path);

// "zh" or "en", from the first 20 text lines.
std::string detect_srt_source_language(const std::string& srt);

// The Chinese name of a two-letter code ("en" → "英文"); other texts unchanged.
std::string language_display_name(const std::string& code);

// The prompt stored under exactly `code`, trimmed, unless it is blank.
std::optional<std::string> prompt_for_language(const std::map<std::string, std::string>& prompts,
                                               const std::string& code);

// The upper-line ("_1") or lower-line ("_2") path of a result file: the
// suffix goes before the file's final extension, nowhere else.
std::string bilingual_side_path(const std::string& path, const std::string& suffix);

}  // namespace quorle::batch
