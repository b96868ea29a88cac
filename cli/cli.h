#pragma once
// quorle's command-line runs for editor plug-ins: a timeline transcription,
// manuscript matching, the installed-model listing and draft formatting, each
// one run that prints progress lines on standard output and hands its outcome
// back to the caller, which prints the final line and sets the exit code.
// quorle's setup hook and quorle-cli both start them from here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "media/staged_output.h"
#include "records/result.h"

namespace quorle::cli {

// One timeline transcription, as the command line asked for it.
struct CliTranscribeRequest {
  std::string name;  // the timeline's name
  std::string from = "cli";
  std::string audio_file_path;
  std::string output;
  std::string model = "qwen3-asr-0.6b-q8_0";
  std::string language = "zh";
  std::uint32_t max_subtitle_length = 25;
  bool enable_noise_reduction = false;  // carried, not acted on
  bool enable_ai_correction = true;
  bool enable_online_transcript = false;

  bool operator==(const CliTranscribeRequest&) const = default;
};

struct CliTranscribeOutcome {
  std::uint64_t segment_count = 0;
  std::optional<std::string> srt_path;
  std::optional<std::string> json_path;
  // Why the current project did not get the result, its files written all
  // the same; none when it got it, or when there is no current project.
  std::optional<std::string> project_not_updated;
};

// For a run whose result did not reach the project: the failure text that
// gives the reason and where the run's files are. None for any other run.
std::optional<std::string> project_update_failure(const CliTranscribeOutcome& outcome);

// The whole run: extraction of a video's audio, import into the current
// project, local or online transcription, the optional AI step, SRT and JSON
// export and the project's cli_result.json. Failures are "quorle_error=" lines.
Result<CliTranscribeOutcome> cli_transcribe(const CliTranscribeRequest& request);

// Runs `cli_transcribe` on a thread of its own and waits for it.
Result<CliTranscribeOutcome> run_cli_on_runtime(CliTranscribeRequest request);

// Manuscript matching with its run log: the written subtitle file's path.
Result<std::string> cli_run(const std::string& manuscript_path, const std::string& result_path, bool follow_script);

// The matching itself: the manuscript against the word-timed transcript at
// `result_path`, lines following the manuscript's sentences or the
// transcript's lines taking its wording; the new segments go into the
// project's media entry and beside the transcript as SRT and JSON. Gives the
// SRT path.
Result<std::string> cli_manuscript_matching(const std::string& manuscript_path, const std::string& result_path,
                                            bool follow_script);

// What the hook and quorle-cli print when a matching run has ended; the exit code.
int report_matching_outcome(const Result<std::string>& outcome);

// The local date and time as "%Y-%m-%dT%H:%M:%S".
std::string local_time_now();

// The run-log body, compact, keys in byte order, `remark` null when absent.
// The duration is end minus start in whole seconds' milliseconds, 0 when the
// clock went back; a time that does not parse counts as now (UTC).
std::string run_log_body(const std::optional<std::string>& remark, const std::string& task_type,
                         const std::string& start_time, const std::string& end_time, const std::string& status);

// Reports a finished run to the maker's service when a user is signed in;
// silent, and bounded by a 10 s limit.
void upload_run_log(const std::optional<std::string>& remark, const std::string& task_type,
                    const std::string& start_time, const std::string& status);

// The signed-in user's key from app.json, exactly as stored.
Result<std::string> require_logged_in_user();

// Imports `media_path` into the current project: (project name, media path).
// Its facts (length, format) are read from `readable` when given: what the
// run holds of a file it wrote there.
Result<std::pair<std::string, std::string>> cli_current_project_path(const std::string& media_path,
                                                                     const std::string& run_name,
                                                                     const std::string& readable = {});

// A boolean option: the flag when the parser gave one, else the text
// (trimmed, ASCII case ignored: 1/true/yes/on, 0/false/no/off), else
// `fallback`; any other text gives `fallback` too.
bool parse_bool_option(std::optional<bool> flag, const std::optional<std::string>& text, bool fallback);

// The current project's "transcriptions" folder, else the one beside the
// media; created.
Result<std::string> default_output_dir(const std::string& media_path);

// The two product names of the bundled models map to their files; any other
// name is passed on trimmed.
std::string resolve_model_alias(std::string_view model);

// The run's text for a manuscript file that cannot be read.
std::string draft_read_error(const std::string& cause);

// A whole file as UTF-8 text; the cause when it cannot be read or is not UTF-8.
Result<std::string> read_text_file(const std::string& path);

// The cleaned manuscript lines, each followed by a line break.
std::string formatted_draft(std::string_view text);

// Prints the models of the model folder.
Result<void> list_installed_models();

// The listing with its failure line; the exit code.
int print_installed_models();

// A video's sound as extract_audio_track saved it: its path, and the file as
// the run holds it, which is what the run reads (the path's folder may be
// one that others can write, and its name then leads to their file).
struct ExtractedAudio {
  std::string path;
  media::HeldOutput held;
};

// Extracts a video's audio track as 16 kHz mono 16-bit WAV "<stem>.wav" in
// `output`; gives it, or the detail of the failure.
Result<ExtractedAudio> extract_audio_track(const std::string& video, const std::string& output);

}  // namespace quorle::cli
