/*
 * Pairs plain value structs with Record specializations that bind members to JSON keys, so a new
 * member reaches JSON only once it is also added to the matching tuple. Data runs from file inputs
 * through pending_status into file states, which a task holds together with its config, counters
 * and current position; the progress payloads carry that position in flat form. The three tasks
 * share one template base and one field list, and translation adds token counts to both. Tuple
 * order is the key order of command replies, so reordering fields changes that output.
 */
#pragma once
// The records of the three batch queues (transcription, translation, subtitle
// burn-in): configurations, file inputs, file states, stored tasks and the
// progress payloads of their events.
//
// Tasks are stored in app.json through `records::to_value` (keys in byte
// order, progress widened to 64 bits) and answer commands through
// `records::to_text` (declaration order, shortest 32-bit progress).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/subtitle_style.h"

namespace quorle {

// ---- Configurations ----

struct BatchTranscriptionConfig {
  std::string model;
  std::string language;
  std::optional<std::string> project_name;
  // The 0 is only what a fresh object holds; the record gives this key no default.
  std::uint32_t max_subtitle_length = 0;
  bool enable_ai_correction = false;
  bool enable_ai_proper_noun_correction = false;
  // Starts true, unlike the other flags here and the member of the same name in
  // BatchTranslationConfig. The record repeats the true, so both places have to change together.
  bool enable_ai_hot_words_replace = true;
  bool enable_ai_split = false;
  std::string export_directory;

  bool operator==(const BatchTranscriptionConfig&) const = default;
};

struct BatchTranslationConfig {
  std::string translation_mode;  // "translate" or "bilingual"; the start command checks it
  bool enable_ai_hot_words_replace = false;
  std::optional<std::string> project_name;
  // Three independent settings: nothing in the struct ties them to translation_mode, so code that
  // uses one has to handle none.
  std::optional<std::string> top_language;
  std::optional<std::string> bottom_language;
  std::optional<std::string> target_language;
  std::string export_directory;

  bool operator==(const BatchTranslationConfig&) const = default;
};

struct BatchSynthesisConfig {
  std::string export_directory;

  bool operator==(const BatchSynthesisConfig&) const = default;
};

// ---- File inputs (only read) ----

struct BatchTranscriptionFileInput {
  std::string id;
  std::string path;
  std::string name;

  bool operator==(const BatchTranscriptionFileInput&) const = default;
};

// The same keys as a transcription input; only its name in messages differs.
struct BatchTranslationFileInput : BatchTranscriptionFileInput {
  bool operator==(const BatchTranslationFileInput&) const = default;
};

struct BatchSynthesisFileInput {
  std::string id;
  std::string path;
  std::string name;
  std::string video_path;
  // A plain string here but optional in the file state, where pending_status always fills it.
  std::string output_path;
  // The struct does not check this flag against the texts and styles below, so true together with
  // an absent main_srt_content is a possible input.
  bool is_bilingual = false;
  std::optional<std::string> srt_content;
  std::optional<std::string> main_srt_content;
  std::optional<std::string> vice_srt_content;
  std::optional<BatchSynthesisSubtitleStyle> style;
  std::optional<BatchSynthesisSubtitleStyle> main_style;
  std::optional<BatchSynthesisSubtitleStyle> vice_style;

  bool operator==(const BatchSynthesisFileInput&) const = default;
};

// ---- File states ----

struct BatchTranscriptionFileStatus {
  std::string id;
  std::string path;
  std::string name;
  std::string status;  // "pending", "transcribing", "completed", "failed"
  std::optional<std::string> error;
  std::optional<std::string> output_path;  // the transcription queue leaves it none
  std::optional<std::string> srt_path;
  std::optional<std::string> json_path;

  bool operator==(const BatchTranscriptionFileStatus&) const = default;
};

// Has no output_path, unlike the other two states, so pending_status passes three empty values
// after "pending" here and four for transcription.
struct BatchTranslationFileStatus {
  std::string id;
  std::string path;
  std::string name;
  std::string status;  // "pending", "translating", "completed", "failed", "skipped"
  std::optional<std::string> error;
  std::optional<std::string> srt_path;
  std::optional<std::string> json_path;

  bool operator==(const BatchTranslationFileStatus&) const = default;
};

struct BatchSynthesisFileStatus {
  std::string id;
  std::string path;
  std::string name;
  std::string video_path;
  // Set from the start by pending_status, after any separator change, so an empty input path gives
  // an empty string here and not none.
  std::optional<std::string> output_path;
  // Comes after the two paths, not right after name as in the other states. Moving it up would
  // still compile, but the positional initializer in pending_status would then put the video path
  // into status.
  std::string status;  // "pending", "synthesizing", "completed", "failed"
  std::optional<std::string> error;

  bool operator==(const BatchSynthesisFileStatus&) const = default;
};

// The state of a file that has not started yet, made from its input.
BatchTranscriptionFileStatus pending_status(const BatchTranscriptionFileInput& in);
// This overload must stay beside the transcription one: a translation input converts to its base,
// so without it the call would still compile and return a transcription state.
BatchTranslationFileStatus pending_status(const BatchTranslationFileInput& in);
// `windows_paths` (pass `platform::windows_paths`): turn every "/" of the
// output path into "\", which elsewhere would make an absolute path a file name.
BatchSynthesisFileStatus pending_status(const BatchSynthesisFileInput& in, bool windows_paths);

// ---- Tasks ----

template <class File, class Config>
struct BatchTaskFields {
  // Members common to the three tasks. File and Config are the only parts that vary, so a member
  // added here reaches every queue, and needs a matching entry in batch_task_fields to appear in
  // JSON.
  std::string id;
  std::string status;  // "running", "paused", "completed"
  // The counts are stored, not derived from files, so code that changes a file's status has to
  // update them as well. With 5 files, 2 completed and 1 failed leave 2 that neither count covers.
  std::uint32_t total_files = 0;
  std::uint32_t completed_files = 0;
  std::uint32_t failed_files = 0;
  std::vector<File> files;
  Config config;
  // Both times are text and are none in a fresh task.
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  // Starts at 0 even when files is empty, so compare it with files.size() before using it as an
  // index.
  std::uint32_t current_file_index = 0;
  // Being 32-bit, it shows different digits in the two outputs: 0.1 is stored in app.json as
  // 0.10000000149011612 but answers a command as 0.1.
  float current_file_progress = 0;  // percent
  std::string current_stage;

  // Compares files element by element in order and the progress as an exact float, so two tasks
  // that differ only in progress are unequal.
  bool operator==(const BatchTaskFields&) const = default;
};

// Adds no members, but is a type of its own rather than an alias, which lets it have a separate
// Record with its own name.
struct BatchTranscriptionTask : BatchTaskFields<BatchTranscriptionFileStatus, BatchTranscriptionConfig> {
  bool operator==(const BatchTranscriptionTask&) const = default;
};

struct BatchTranslationTask : BatchTaskFields<BatchTranslationFileStatus, BatchTranslationConfig> {
  // Unsigned 32-bit counts: adding past 4294967295 wraps round to 0 without an error.
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  // Defaulted again because the inherited operator== would see both sides as BatchTaskFields and
  // call two tasks equal even when their token counts differ.
  bool operator==(const BatchTranslationTask&) const = default;
};

struct BatchSynthesisTask : BatchTaskFields<BatchSynthesisFileStatus, BatchSynthesisConfig> {
  bool operator==(const BatchSynthesisTask&) const = default;
};

// ---- Progress event payloads (only written) ----

struct BatchFileProgress {
  std::string task_id;
  std::uint32_t current_file_index = 0;
  std::uint32_t total_files = 0;
  std::optional<std::string> current_file_id;  // none: the event concerns no single file
  // Cannot be none, unlike the id above; a default-constructed payload carries an empty name.
  std::string current_file_name;
  float file_progress = 0;  // percent
  std::string stage;
  std::optional<std::string> error;

  bool operator==(const BatchFileProgress&) const = default;
};

// The payload of the translation queue: the same keys plus the task's token counts.
struct BatchTranslationFileProgress : BatchFileProgress {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  // Needed for the same reason as in BatchTranslationTask: the inherited comparison would leave
  // out the token counts.
  bool operator==(const BatchTranslationFileProgress&) const = default;
};

}  // namespace quorle

namespace quorle::records {

// These specializations must be declared before any code that would instantiate Record for the
// same type, so they stay in the header with the structs.
template <>
struct Record<BatchTranscriptionConfig> {
  using T = BatchTranscriptionConfig;
  static constexpr std::string_view name = "BatchTranscriptionConfig";
  static constexpr bool array_form = true;
  // Only the four flags are marked defaulted. The three that start false use the plain form, while
  // the hot-words flag passes a function returning true. The unary plus turns the captureless
  // lambda into an ordinary function pointer, which this constexpr tuple can hold.
  static constexpr auto fields = std::tuple{
      field("model", &T::model),
      field("language", &T::language),
      field("project_name", &T::project_name),
      field("max_subtitle_length", &T::max_subtitle_length),
      field("enable_ai_correction", &T::enable_ai_correction).defaulted(),
      field("enable_ai_proper_noun_correction", &T::enable_ai_proper_noun_correction).defaulted(),
      field("enable_ai_hot_words_replace", &T::enable_ai_hot_words_replace).defaulted(+[] { return true; }),
      field("enable_ai_split", &T::enable_ai_split).defaulted(),
      field("export_directory", &T::export_directory),
  };
};

template <>
struct Record<BatchTranslationConfig> {
  using T = BatchTranslationConfig;
  static constexpr std::string_view name = "BatchTranslationConfig";
  static constexpr bool array_form = true;
  // The flag is defaulted without a function here because its member starts false, unlike in the
  // transcription config.
  static constexpr auto fields = std::tuple{
      field("translation_mode", &T::translation_mode),
      field("enable_ai_hot_words_replace", &T::enable_ai_hot_words_replace).defaulted(),
      field("project_name", &T::project_name),
      field("top_language", &T::top_language),
      field("bottom_language", &T::bottom_language),
      field("target_language", &T::target_language),
      field("export_directory", &T::export_directory),
  };
};

template <>
struct Record<BatchSynthesisConfig> {
  static constexpr std::string_view name = "BatchSynthesisConfig";
  static constexpr bool array_form = true;
  // A single field still goes into a tuple, so this record has the same shape as the longer ones.
  static constexpr auto fields = std::tuple{field("export_directory", &BatchSynthesisConfig::export_directory)};
};

template <>
struct Record<BatchTranscriptionFileInput> {
  using T = BatchTranscriptionFileInput;
  static constexpr std::string_view name = "BatchTranscriptionFileInput";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("id", &T::id), field("path", &T::path), field("name", &T::name)};
};

template <>
struct Record<BatchTranslationFileInput> {
  static constexpr std::string_view name = "BatchTranslationFileInput";
  static constexpr bool array_form = true;
  // Reuses the base's tuple: pointers to members of the base also work on the derived type. A key
  // added to the transcription input therefore appears here too, while a member added only to the
  // translation input would need its own entry.
  static constexpr auto fields = Record<BatchTranscriptionFileInput>::fields;
};

template <>
struct Record<BatchSynthesisFileInput> {
  using T = BatchSynthesisFileInput;
  static constexpr std::string_view name = "BatchSynthesisFileInput";
  static constexpr bool array_form = true;
  // None of these keys is marked defaulted, not even is_bilingual, in contrast to the flags of the
  // configs.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("path", &T::path),
      field("name", &T::name),
      field("video_path", &T::video_path),
      field("output_path", &T::output_path),
      field("is_bilingual", &T::is_bilingual),
      field("srt_content", &T::srt_content),
      field("main_srt_content", &T::main_srt_content),
      field("vice_srt_content", &T::vice_srt_content),
      field("style", &T::style),
      field("main_style", &T::main_style),
      field("vice_style", &T::vice_style),
  };
};

template <>
struct Record<BatchTranscriptionFileStatus> {
  using T = BatchTranscriptionFileStatus;
  static constexpr std::string_view name = "BatchTranscriptionFileStatus";
  static constexpr bool array_form = true;
  // The optional keys carry no omit_when_none(), unlike words in the segment records.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("path", &T::path),
      field("name", &T::name),
      field("status", &T::status),
      field("error", &T::error),
      field("output_path", &T::output_path),
      field("srt_path", &T::srt_path),
      field("json_path", &T::json_path),
  };
};

template <>
struct Record<BatchTranslationFileStatus> {
  using T = BatchTranslationFileStatus;
  static constexpr std::string_view name = "BatchTranslationFileStatus";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("path", &T::path),
      field("name", &T::name),
      field("status", &T::status),
      field("error", &T::error),
      field("srt_path", &T::srt_path),
      field("json_path", &T::json_path),
  };
};

template <>
struct Record<BatchSynthesisFileStatus> {
  using T = BatchSynthesisFileStatus;
  static constexpr std::string_view name = "BatchSynthesisFileStatus";
  static constexpr bool array_form = true;
  // Keeps the struct's order, with both paths ahead of status, so replies list the keys
  // differently from the other two states.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("path", &T::path),
      field("name", &T::name),
      field("video_path", &T::video_path),
      field("output_path", &T::output_path),
      field("status", &T::status),
      field("error", &T::error),
  };
};

// The twelve keys every task shares, in declaration order.
template <class T>
constexpr auto batch_task_fields() {
  // The return type is deduced and the result initializes constexpr members, so this function has
  // to be defined above the task records that call it. T is the shared base, not the task itself.
  return std::tuple{
      field("id", &T::id),
      field("status", &T::status),
      field("total_files", &T::total_files),
      field("completed_files", &T::completed_files),
      field("failed_files", &T::failed_files),
      field("files", &T::files),
      field("config", &T::config),
      field("started_at", &T::started_at),
      field("completed_at", &T::completed_at),
      field("current_file_index", &T::current_file_index),
      field("current_file_progress", &T::current_file_progress),
      field("current_stage", &T::current_stage),
  };
}

template <>
struct Record<BatchTranscriptionTask> {
  static constexpr std::string_view name = "BatchTranscriptionTask";
  static constexpr bool array_form = true;
  // BatchTaskFields, looked up through the task, names its exact base without repeating the
  // template arguments. The resulting member pointers apply to the task as well.
  static constexpr auto fields = batch_task_fields<BatchTranscriptionTask::BatchTaskFields>();
};

template <>
struct Record<BatchTranslationTask> {
  using T = BatchTranslationTask;
  static constexpr std::string_view name = "BatchTranslationTask";
  static constexpr bool array_form = true;
  // Appends two keys to the twelve shared ones, so replies end with the token counts. Both are
  // marked defaulted, which none of the shared keys is.
  static constexpr auto fields =
      std::tuple_cat(batch_task_fields<T::BatchTaskFields>(), std::tuple{
                                                                  field("input_tokens", &T::input_tokens).defaulted(),
                                                                  field("output_tokens", &T::output_tokens).defaulted(),
                                                              });
};

template <>
struct Record<BatchSynthesisTask> {
  static constexpr std::string_view name = "BatchSynthesisTask";
  static constexpr bool array_form = true;
  static constexpr auto fields = batch_task_fields<BatchSynthesisTask::BatchTaskFields>();
};

template <>
struct Record<BatchFileProgress> {
  using T = BatchFileProgress;
  static constexpr std::string_view name = "BatchFileProgress";
  // There is no array_form flag here, in contrast to the config, input, state and task records
  // above; payloads are only written.
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("current_file_index", &T::current_file_index),
      field("total_files", &T::total_files),
      field("current_file_id", &T::current_file_id),
      field("current_file_name", &T::current_file_name),
      field("file_progress", &T::file_progress),
      field("stage", &T::stage),
      field("error", &T::error),
  };
};

template <>
struct Record<BatchTranslationFileProgress> {
  using T = BatchTranslationFileProgress;
  static constexpr std::string_view name = "BatchTranslationFileProgress";
  // The eight base keys come first and the two counts last, ten in all. Unlike in the task record,
  // the counts are not marked defaulted.
  static constexpr auto fields =
      std::tuple_cat(Record<BatchFileProgress>::fields, std::tuple{
                                                            field("input_tokens", &T::input_tokens),
                                                            field("output_tokens", &T::output_tokens),
                                                        });
};

}  // namespace quorle::records
