#pragma once
// Operations of other parts of the program that the setup hook calls. Those
// whose subsystems have not arrived yet are stand-ins that say so; each moves
// to its own folder when its subsystem lands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::app {

// Creates the app data folder and an empty hot-word list "[]" when the file is
// missing; an existing file is left untouched.
Result<void> ensure_hot_words_file();
Result<void> ensure_hot_words_file(const std::filesystem::path& app_data);

// Options of the timeline-transcription run.
struct TimelineTranscribeOptions {
  std::string timeline_name;
  std::string from;
  std::string audio_file_path;
  std::string output;
  std::string model;
  std::string language;
  std::optional<std::string> vocal_track;  // never set by the command line
  uint32_t max_subtitle_length = 25;
  bool enable_noise_reduction = false;
  bool enable_ai_correction = true;
  bool enable_online_transcript = false;

  bool operator==(const TimelineTranscribeOptions&) const = default;
};

// "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off", ASCII case ignored, not
// trimmed; anything else, and no value, give `fallback`.
bool parse_bool_option(const std::optional<std::string>& value, bool fallback);

// The two product names of the bundled models map to their files; any other
// name is passed on trimmed.
std::string resolve_model_alias(const std::string& model);

// Where timeline-transcribe writes when no --output is given (created).
Result<std::filesystem::path> default_output_dir(const std::string& audio_file_path);

// Prints the installed models.
Result<void> list_installed_models();

// Runs the timeline transcription and ends the process with its exit code;
// returns only when the run could not be started.
Result<void> run_cli_on_runtime(const TimelineTranscribeOptions& options);

// Manuscript matching: the written subtitle file's path.
Result<std::string> cli_manuscript_matching(const std::string& manuscript_path, const std::string& result_path,
                                            bool follow_script);

// The run's text for a manuscript file that cannot be read.
std::string draft_read_error(const std::string& cause);

// The cleaned manuscript as lines; nullopt while text processing is missing.
std::optional<std::vector<std::string>> forma_draft(const std::string& text);

// The model cache report.
Result<json::Json> verify_model_cache();

}  // namespace quorle::app
