// quorle-cli's command line: the grammar as a table, the parser built from
// it, and the dispatch of one subcommand to its handler.

#include "cli/client_app.h"
#include "cli/client_manage.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <span>

#include "quorle_version.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace {

// Turns a command line into one typed command and runs its handler. The constant grammar table
// drives the whole path: it builds the CLI11 parser, tells which parsed values to collect by
// option id, and its row number picks the record to fill. `cli_main` starts the run,
// `parse_command_line` parses and reports usage errors, `parse_client_command` converts the texts,
// and `std::visit` hands the record to its handler. The order of the table rows, the switch in
// `build` and the variant's alternatives belong together, so a change to one needs the others.
// Each parse makes its own parser, so no state is carried between calls.
enum class Presence { Required, Optional, Defaulted };
// Decides how a value's text is treated: Text is kept as typed, U32 must pass `parse_u32`, and
// List may be repeated and is split at commas.
enum class Kind { Text, U32, List };

struct OptionSpec {
  // The key under which the values are stored in `ParsedOptions` and which `build` asks for. The
  // two spellings must agree: a mismatch makes a text field count as missing and an optional one
  // silently absent. In capitals it is also the placeholder in the help.
  std::string_view id;
  std::string_view long_name;
  std::string_view short_name;  // empty: long name only
  Presence presence;
  // Kept as text because it takes the same conversion as a typed value. It does not pass through
  // `value_check`, so a U32 fallback has to be plain decimal digits.
  std::string_view fallback;  // the default of a Defaulted option
  Kind kind = Kind::Text;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
};

using P = Presence;

// The record structs in the header repeat these defaults as member initialisers. `build`
// overwrites them with the parsed or fallback text, so on a command line this table decides;
// change both together.
constexpr OptionSpec kTranscribe[] = {
    {"name", "name", "n", P::Optional, ""},
    {"from", "from", "", P::Defaulted, "cli"},
    {"audio_file_path", "audio-file-path", "f", P::Required, ""},
    {"output", "output", "o", P::Optional, ""},
    {"model", "model", "m", P::Defaulted, "中英-v2-2026"},
    {"language", "language", "l", P::Defaulted, "zh"},
    {"enable_online_transcript", "enable-online-transcript", "w", P::Defaulted, "false"},
    {"enable_ai_correction", "enable-ai-correction", "a", P::Defaulted, "false"},
    {"max_subtitle_length", "max-subtitle-length", "s", P::Defaulted, "25", Kind::U32},
};
constexpr OptionSpec kManuscriptMatching[] = {
    {"manuscript_path", "manuscript-path", "", P::Required, ""},
    {"project", "project", "p", P::Optional, ""},
    {"name", "name", "n", P::Required, ""},
    {"enable_splite_follows_script", "enable-splite-follows-script", "f", P::Defaulted, "false"},
};
constexpr OptionSpec kFormatDraft[] = {{"path", "path", "p", P::Required, ""}};
constexpr OptionSpec kBatchTranscribe[] = {
    // Same long name as transcribe's single file option.
    {"files", "audio-file-path", "f", P::Required, "", Kind::List},
    {"output", "output", "o", P::Optional, ""},
    {"model", "model", "m", P::Defaulted, "中英-v2-2026"},
    {"language", "language", "l", P::Defaulted, "zh"},
    {"enable_online_transcript", "enable-online-transcript", "w", P::Defaulted, "false"},
    {"enable_ai_correction", "enable-ai-correction", "a", P::Defaulted, "true"},
    {"max_subtitle_length", "max-subtitle-length", "s", P::Defaulted, "25", Kind::U32},
};
// Neither source of words is required and nothing ties them together, so the handler can receive
// both, one or none of `file` and `input`.
constexpr OptionSpec kBatchAddHotwords[] = {
    {"language", "language", "l", P::Required, ""},
    {"file", "file", "f", P::Optional, ""},
    {"input", "input", "", P::Optional, ""},
};
constexpr OptionSpec kGetProjectSrtList[] = {{"project_name", "project-name", "p", P::Optional, ""}};
constexpr OptionSpec kCreateProject[] = {{"name", "name", "n", P::Required, ""}};
constexpr OptionSpec kDeleteProject[] = {{"name", "name", "n", P::Optional, ""}};

// In the order of the ClientCommand alternatives.
constexpr SubcommandSpec kGrammar[] = {
    {"transcribe", "转录音频或视频", kTranscribe},
    {"installed-models", "列出所有已安装的模型", {}},
    {"manuscript-matching", "文稿匹配", kManuscriptMatching},
    {"format-draft", "格式化文稿", kFormatDraft},
    {"batch-transcribe", "批量转录媒体文件", kBatchTranscribe},
    {"batch-add-hotwords", "批量添加热词并写入 hot_words.json", kBatchAddHotwords},
    {"get-hotwords", "获取热词配置并以表格形式打印", {}},
    {"get-config", "获取软件关键配置信息", {}},
    {"get-project-list", "获取软件下的所有项目信息", {}},
    {"get-project-srt-list", "获取指定项目下的所有 srt 文件路径", kGetProjectSrtList},
    {"create-project", "创建新项目并切换为当前项目", kCreateProject},
    {"delete-project", "删除项目目录并清理当前项目记录", kDeleteProject},
};

// The result must point into `kGrammar` itself, not at a copy, because `parse_client_command`
// subtracts the table's start from it to get the row number. Names match exactly, with no prefixes
// or case folding.
const SubcommandSpec* find_subcommand(std::string_view name) {
  for (const auto& s : kGrammar)
    if (s.name == name) return &s;
  return nullptr;
}

// Changes ASCII letters only, so `audio_file_path` becomes `AUDIO_FILE_PATH`.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string long_flag(const OptionSpec& o) { return "--" + std::string(o.long_name); }

// Decimal digits only: the parser's own conversion takes hex, signs and blanks.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  // The digit test does not limit the size; the range check happens here. 4294967295 is accepted,
  // while 4294967296 gives an out-of-range error and so no value. Leading zeros are fine: "0025"
  // is 25.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Every comma splits, so empty items between commas stay in the list.
void split_commas(std::string_view value, std::vector<std::string>& out) {
  for (std::size_t at = 0;;) {
    const std::size_t comma = value.find(',', at);
    // Without a further comma, the count computed from npos is larger than what remains, and
    // `substr` cuts it at the end. "a,,b" gives "a", "" and "b"; "a," gives "a" and ""; an empty
    // value gives one empty item.
    out.emplace_back(value.substr(at, comma - at));
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

// The checks the parser leaves to us, run on every value of an option.
// `names`: the subcommand's own option words, which the parser would
// otherwise take as the value of an option written without one.
CLI::Validator value_check(const OptionSpec& o, std::vector<std::string> names) {
  const Kind kind = o.kind;
  // The lambda owns its copies of `kind` and `names`, since the parser calls it long after
  // `add_options` has returned. CLI11 takes an empty string as acceptance and any other text as
  // the error message.
  return CLI::Validator(
      [kind, names = std::move(names)](std::string& v) -> std::string {
        if (!utf8::is_valid(v)) return "the value is not valid UTF-8";
        // With `--output --model x`, the value seen for output would be "--model", which is
        // refused here; "--model=x" is caught by the second test. As a consequence, no option of
        // the subcommand can have one of these words as its real value.
        for (const auto& n : names)
          if (v == n || (n.starts_with("--") && v.starts_with(n + "="))) return "a value is required, found " + v;
        if (kind == Kind::U32 && !parse_u32(v)) return "'" + v + "' is not a number from 0 to 4294967295";
        return {};
      },
      "");
}

void add_options(CLI::App& sub, const SubcommandSpec& spec) {
  // Collected in a loop of its own before any option is added, because every validator needs the
  // words of all the options, including those later in the table.
  std::vector<std::string> names{"-h", "--help"};
  for (const auto& o : spec.options) {
    names.push_back(long_flag(o));
    if (!o.short_name.empty()) names.push_back("-" + std::string(o.short_name));
  }
  for (const auto& o : spec.options) {
    std::string flags = long_flag(o);
    if (!o.short_name.empty()) flags = "-" + std::string(o.short_name) + "," + flags;
    CLI::Option* opt = sub.add_option(flags)->type_name(upper(o.id))->expected(1);
    // For a List, `-f a.wav -f b.wav` keeps both values. For the other kinds, giving the option
    // twice is a usage error rather than a silent choice between the two.
    opt->multi_option_policy(o.kind == Kind::List ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::Throw);
    if (o.presence == Presence::Required) opt->required();
    // This only sets the default shown in the help. The option's results stay empty when it is not
    // given, and `parsed_values` puts the fallback in.
    if (o.presence == Presence::Defaulted) opt->default_str(std::string(o.fallback));
    opt->check(value_check(o, names));
  }
}

// Reads record fields from the parsed values; the first required field
// without a value decides the error.
struct FieldReader {
  // A reference, so the map has to outlive the reader.
  const ParsedOptions& values;
  // Set once and never overwritten, so the order of the reads in `build` decides which field is
  // named when several are absent.
  std::optional<std::string> missing;

  std::optional<std::string> optional(std::string_view id) const {
    auto it = values.find(id);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  // Returns an empty text for an absent field so that `build` can run to its end; the caller must
  // look at `missing` before it uses the record. A value that is present but empty is not missing.
  std::string text(std::string_view id) {
    auto v = optional(id);
    if (!v && !missing) missing = std::string(id);
    return v.value_or("");
  }
  std::uint32_t u32(std::string_view id) {
    auto v = parse_u32(text(id));
    // A text that is no valid number is recorded in the same way as an absent one. If `text` has
    // already noted this id, the note stays as it is.
    if (!v && !missing) missing = std::string(id);
    return v.value_or(0);
  }
  // Joins all occurrences into one list: the values "a,b" and "c" give a, b, c. An absent id gives
  // an empty list and leaves `missing` alone; on a command line the parser has already insisted on
  // required options.
  std::vector<std::string> list(std::string_view id) const {
    std::vector<std::string> out;
    if (auto it = values.find(id); it != values.end())
      for (const auto& v : it->second) split_commas(v, out);
    return out;
  }
};

// The fields transcribe and batch-transcribe share, in their order.
template <class Args>
void read_run_fields(Args& a, FieldReader& r) {
  // A template because the two records share these member names but no base type.
  a.output = r.optional("output");
  a.model = r.text("model");
  a.language = r.text("language");
  a.enable_online_transcript = r.text("enable_online_transcript");
  a.enable_ai_correction = r.text("enable_ai_correction");
  a.max_subtitle_length = r.u32("max_subtitle_length");
}

// Each case number is a row of `kGrammar`, counted from 0. The default stands for row 11, the last
// one, so a row added after it needs its own case or it would be read as a delete-project command.
ClientCommand build(std::size_t index, FieldReader& r) {
  switch (index) {
    case 0: {
      TimelineTranscribeArgs a;
      a.name = r.optional("name");
      a.from = r.text("from");
      a.audio_file_path = r.text("audio_file_path");
      read_run_fields(a, r);
      return a;
    }
    case 1:
      return InstalledModels{};
    case 2: {
      ManuscriptMatchingArgs a;
      a.manuscript_path = r.text("manuscript_path");
      a.project = r.optional("project");
      a.name = r.text("name");
      a.enable_splite_follows_script = r.text("enable_splite_follows_script");
      return a;
    }
    case 3:
      return FormatDraftArgs{r.text("path")};
    case 4: {
      BatchTranscribeArgs a;
      a.files = r.list("files");
      read_run_fields(a, r);
      return a;
    }
    case 5: {
      BatchAddHotwordsArgs a;
      a.language = r.text("language");
      a.file = r.optional("file");
      a.input = r.optional("input");
      return a;
    }
    case 6:
      return GetHotwords{};
    case 7:
      return GetConfig{};
    case 8:
      return GetProjectList{};
    case 9:
      return GetProjectSrtListArgs{r.optional("project_name")};
    case 10:
      return CreateProjectArgs{r.text("name")};
    default:
      return DeleteProjectArgs{r.optional("name")};
  }
}

// The values of one parsed subcommand by option id, defaults filled in.
ParsedOptions parsed_values(const CLI::App& sub, const SubcommandSpec& spec) {
  ParsedOptions values;
  for (const auto& o : spec.options) {
    // Looked up by long flag, the name it was registered under, as ids can differ from it: `files`
    // is registered as `--audio-file-path`.
    const CLI::Option* opt = sub.get_option(long_flag(o));
    if (!opt->results().empty())
      values[std::string(o.id)] = opt->results();
    else if (o.presence == Presence::Defaulted)
      values[std::string(o.id)] = {std::string(o.fallback)};
  }
  return values;
}

// `std::visit` needs an overload for every alternative of `ClientCommand`, so a new alternative
// without one does not compile. Records taken by value are moved in, as `cli_main` passes the
// command as an rvalue.
struct Dispatch {
  int operator()(TimelineTranscribeArgs a) const { return cmd_transcribe(std::move(a)); }
  int operator()(BatchTranscribeArgs a) const { return cmd_batch_transcribe(std::move(a)); }
  int operator()(const BatchAddHotwordsArgs& a) const { return cmd_batch_add_hotwords(a); }
  int operator()(const GetHotwords&) const { return cmd_get_hotwords(); }
  int operator()(const GetConfig&) const { return cmd_get_config(); }
  int operator()(const GetProjectList&) const { return cmd_get_project_list(); }
  int operator()(const GetProjectSrtListArgs& a) const { return cmd_get_project_srt_list(a); }
  int operator()(const CreateProjectArgs& a) const { return cmd_create_project(a); }
  int operator()(const DeleteProjectArgs& a) const { return cmd_delete_project(a); }
  int operator()(ManuscriptMatchingArgs a) const { return cmd_manuscript_matching(std::move(a)); }
  int operator()(const FormatDraftArgs& a) const { return cmd_format_draft(a); }
  int operator()(InstalledModels) const { return cmd_installed_models(); }
};

}  // namespace

std::unique_ptr<CLI::App> cli_command() {
  auto app = std::make_unique<CLI::App>("quorle standalone client", "quorle-cli");
  app->set_version_flag("-V,--version", "quorle-cli " QUORLE_VERSION);
  // Zero subcommands is allowed so that a bare run gets as far as `cli_main`, which prints the
  // help; two in one run are refused.
  app->require_subcommand(0, 1);
  app->failure_message(CLI::FailureMessage::help);
  for (const auto& spec : kGrammar)
    add_options(*app->add_subcommand(std::string(spec.name), std::string(spec.about)), spec);
  return app;
}

bool is_client_subcommand(std::string_view name) { return find_subcommand(name) != nullptr; }

Result<ClientCommand> parse_client_command(std::string_view name, const ParsedOptions& values) {
  const SubcommandSpec* spec = find_subcommand(name);
  if (!spec) return fail("the subcommand '" + std::string(name) + "' wasn't recognized");
  FieldReader reader{values, std::nullopt};
  ClientCommand command = build(static_cast<std::size_t>(spec - kGrammar), reader);
  // Checked only after `build` has finished, because the reader notes an absence instead of
  // stopping. The half-filled record is dropped here.
  if (reader.missing) return fail("the following required argument was not provided: " + *reader.missing);
  return command;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  auto app = cli_command();
  std::vector<std::string> rest;  // the parser takes them last first
  // Stops before index 0, the program path, and does nothing for an empty list. The arguments
  // "transcribe", "-f", "a.wav" are stored as "a.wav", "-f", "transcribe".
  for (std::size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
  try {
    // Help and version requests also leave by an exception, one whose exit code is 0; this is why
    // the handler below tells 0 from the rest.
    app->parse(rest);
  } catch (const CLI::ParseError& e) {
    // The parser's own codes (104, 106, 109, ...) mean one thing to callers: a usage error.
    return {std::nullopt, app->exit(e) == 0 ? 0 : 2};
  }
  const auto chosen = app->get_subcommands();
  // Both members stay empty, which `cli_main` reads as a run without a subcommand.
  if (chosen.empty()) return {};
  const CLI::App& sub = *chosen.front();
  const SubcommandSpec* spec = find_subcommand(sub.get_name());
  auto command = parse_client_command(sub.get_name(), spec ? parsed_values(sub, *spec) : ParsedOptions{});
  if (!command) {
    // This failure comes from our own conversion and not from the parser, so nothing has been
    // printed yet. Message, help and exit code 2 are given here to match a usage error.
    std::cerr << "ERROR: " << command.error() << "\n" << sub.help() << std::flush;
    return {std::nullopt, 2};
  }
  return {std::move(*command), std::nullopt};
}

int cli_main(const std::vector<std::string>& args) {
  ParsedCommandLine parsed = parse_command_line(args);
  // Has to come before the test for a command: after help or an error there is no command either,
  // and the top-level help would be printed on top.
  if (parsed.exit_code) return *parsed.exit_code;
  if (!parsed.command) {
    std::cout << cli_command()->help() << "\n" << std::flush;
    return 0;
  }
  return std::visit(Dispatch{}, std::move(*parsed.command));
}

}  // namespace quorle::cli
