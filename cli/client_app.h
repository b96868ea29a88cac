#pragma once
// quorle-cli: the console client. A fixed grammar of twelve subcommands, one
// handler per run, and the small layer through which the handlers reach the
// files quorle-cli shares with quorle: app.json, hot_words.json and the
// project folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/hot_word.h"
#include "records/json.h"
#include "records/result.h"

namespace CLI {
class App;
}

namespace quorle::cli {

// ---- grammar and dispatch ----

struct TimelineTranscribeArgs {
  std::optional<std::string> name;
  std::string from = "cli";
  std::string audio_file_path;
  std::optional<std::string> output;
  std::string model = "中英-v2-2026";
  std::string language = "zh";
  std::string enable_online_transcript = "false";
  std::string enable_ai_correction = "false";
  std::uint32_t max_subtitle_length = 25;
  bool operator==(const TimelineTranscribeArgs&) const = default;
};

struct ManuscriptMatchingArgs {
  std::string manuscript_path;
  std::optional<std::string> project;
  std::string name;
  std::string enable_splite_follows_script = "false";
  bool operator==(const ManuscriptMatchingArgs&) const = default;
};

struct FormatDraftArgs {
  std::string path;
  bool operator==(const FormatDraftArgs&) const = default;
};

struct BatchTranscribeArgs {
  std::vector<std::string> files;
  std::optional<std::string> output;
  std::string model = "中英-v2-2026";
  std::string language = "zh";
  std::string enable_online_transcript = "false";
  std::string enable_ai_correction = "true";
  std::uint32_t max_subtitle_length = 25;
  bool operator==(const BatchTranscribeArgs&) const = default;
};

struct BatchAddHotwordsArgs {
  std::string language;
  std::optional<std::string> file;
  std::optional<std::string> input;
  bool operator==(const BatchAddHotwordsArgs&) const = default;
};

struct GetProjectSrtListArgs {
  std::optional<std::string> project_name;
  bool operator==(const GetProjectSrtListArgs&) const = default;
};

struct CreateProjectArgs {
  std::string name;
  bool operator==(const CreateProjectArgs&) const = default;
};

struct DeleteProjectArgs {
  std::optional<std::string> name;
  bool operator==(const DeleteProjectArgs&) const = default;
};

// The four subcommands without options.
struct InstalledModels {
  bool operator==(const InstalledModels&) const = default;
};
struct GetHotwords {
  bool operator==(const GetHotwords&) const = default;
};
struct GetConfig {
  bool operator==(const GetConfig&) const = default;
};
struct GetProjectList {
  bool operator==(const GetProjectList&) const = default;
};

// One alternative per subcommand, in the order help lists them.
using ClientCommand = std::variant<TimelineTranscribeArgs, InstalledModels, ManuscriptMatchingArgs, FormatDraftArgs,
                                   BatchTranscribeArgs, BatchAddHotwordsArgs, GetHotwords, GetConfig, GetProjectList,
                                   GetProjectSrtListArgs, CreateProjectArgs, DeleteProjectArgs>;

// What the parser gave one subcommand: each option's values by the option's
// id (its record field), defaults filled in; absent options have no entry.
using ParsedOptions = std::map<std::string, std::vector<std::string>, std::less<>>;

// The whole command line definition: quorle-cli 8.1.1 and its subcommands.
std::unique_ptr<CLI::App> cli_command();

bool is_client_subcommand(std::string_view name);

// The typed subcommand from the parser's values; guards against values that
// do not match the grammar (the parser itself rejects such command lines).
Result<ClientCommand> parse_client_command(std::string_view name, const ParsedOptions& values);

// A command line (the program path first) parsed against the grammar: the
// subcommand, none when there is none, or the exit code when the parser has
// ended the run itself (0 after help or version, 2 after a usage error, its
// messages printed).
struct ParsedCommandLine {
  std::optional<ClientCommand> command;
  std::optional<int> exit_code;
};
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// One run of the program: the top-level help without a subcommand, else the
// handler's exit code.
int cli_main(const std::vector<std::string>& args);

// ---- files shared with quorle ----

// The application data folder (not created here).
Result<std::filesystem::path> client_app_data_dir();
// app.json as one JSON value; a missing or blank file is an empty object.
Result<json::Json> client_read_app_json();
// Replaces app.json whole: two-space indentation, keys in byte order, no
// final newline, through a temporary file so no reader sees half of it.
Result<void> client_write_app_json(const json::Json& doc);
// Reads app.json, lets `change` edit it and writes it back, all under the
// settings lock, so a second writer neither sees nor loses half a change. A
// file that cannot be read or parsed is left as it is, and so is the file
// when `change` fails (its text is the failure).
Result<void> client_update_app_json(const std::function<Result<void>(json::Json& doc)>& change);
// app_config.currentProject when it is a non-blank string (as stored); an
// unreadable app.json means no current project.
std::optional<std::string> client_current_project();
// The last component of the current project's path.
std::optional<std::string> client_current_project_name();
// The folder of a project (name already cleaned) under the project root; not
// created. Names that point at the root or above it are refused.
Result<std::filesystem::path> client_project_dir(std::string_view name);
// The project's folder name, as the page makes it (projects::project_folder_name).
// Empty means unusable.
std::string sanitize_project_name(std::string_view name);
std::filesystem::path client_hot_words_path();
// hot_words.json; a missing or blank file is an empty list.
Result<std::vector<HotWordEntry>> client_read_hot_words();
// Appends every *.srt (any letter case) under `folder`, its subfolders
// included, in listing order. A folder reached twice (through a link) is
// walked once.
Result<void> collect_srt_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);
// A plain-text table on standard output: header, dashes, rows; widths in
// code points.
void print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
void print_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);
// "-" for a blank text, else the text as it is.
std::string display_or_dash(std::string_view text);

// ---- transcription commands ----

inline constexpr std::string_view kModelMissingMessage = "请先到quorle软件中下载模型";

int cmd_transcribe(TimelineTranscribeArgs args);
int cmd_batch_transcribe(BatchTranscribeArgs args);

// 1, on, yes, true (trimmed, ASCII case ignored) are true; anything else false.
bool parse_cli_flag(std::string_view text);
// The media file's stem, else "output".
std::string default_run_name(std::string_view media_path);
// The model and, for engine models that need it, the alignment model are in
// place; else the model-missing message.
Result<void> check_local_model_ready(const std::string& model);
// "quorle_error=" and the text without its own copies of that prefix, or the
// model-missing message for any text that names a missing model: on standard
// error, then on standard output.
void report_cli_error(std::string_view text);
// The same for one file of a batch: "quorle_error=<file>: " and the text
// without its prefix.
void report_cli_error(std::string_view text, std::string_view file);
// Seconds as minutes with two decimals.
std::string format_minutes(double seconds);

// ---- manuscript matching, draft formatting, model listing ----

int cmd_manuscript_matching(ManuscriptMatchingArgs args);
int cmd_format_draft(const FormatDraftArgs& args);
int cmd_installed_models();
// The transcription result a matching run reads: <project>/transcriptions/<stem>.json,
// the stem taken from `name` as a media or result file name, or `name` itself.
Result<std::filesystem::path> matching_result_path(const std::filesystem::path& project, std::string_view name);

}  // namespace quorle::cli
