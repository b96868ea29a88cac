/*
 * Decides at start-up whether the process is a single command-line run or the windowed program.
 * setup_app hands the parsed command line to run_subcommand: a known subcommand is carried out and
 * ends the process with its exit code, and anything else goes on to the model cache, the menu and
 * the window. Two kinds of failure are kept apart: a failed Result makes the start-up itself fail,
 * while exit code 1 means the run reported its error on stderr. The command line must already be
 * stored in the App when the hook runs.
 */
#include "app/setup.h"

#include <charconv>
#include <cstdio>

#include "app/menu.h"
#include "platform/desktop.h"

namespace quorle::app {

namespace {

using platform::desktop::exit_process;

void center_main_window(App& app) { app.center_window("main"); }

void err_line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

Result<int> run_timeline_transcribe(const ParsedCommandLine& cl) {
  std::printf("🎙️ Timeline 转录模式启动\n");
  // Standard output is block-buffered when it goes to a pipe, so without the flush a reading
  // program could get this line only after the long run.
  std::fflush(stdout);
  auto request = read_timeline_options(cl, cli::default_output_dir);
  if (!request.ok()) return fail(request.error());
  std::printf("📁 输出目录: %s\n", request->output.c_str());
  std::fflush(stdout);
  auto r = cli::run_cli_on_runtime(std::move(*request));
  // From here on an error is the run's own: its text goes to stderr and the exit code is 1, not a
  // failed start-up.
  if (!r.ok()) {
    err_line(r.error());
    return 1;
  }
  // A transcription that succeeded but could not be stored in its project also ends with 1, so
  // that 0 stands for both.
  if (auto unstored = cli::project_update_failure(*r)) {
    err_line(*unstored);
    return 1;
  }
  std::printf("时间线字幕转录完成\n");
  return 0;
}

Result<int> run_manuscript_matching(const ParsedCommandLine& cl) {
  std::printf("开始文稿匹配\n\n");
  std::fflush(stdout);
  auto path = cl.option("path");
  if (!path) return fail("缺少 path 参数");
  auto result_path = cl.option("transcribe-result-path");
  if (!result_path) return fail("缺少 transcribe-result-path 参数");
  bool follow = cli::parse_bool_option(std::nullopt, cl.option("enable-splite-follows-script"), false);
  return cli::report_matching_outcome(cli::cli_run(*path, *result_path, follow));
}

Result<int> run_format_draft(const ParsedCommandLine& cl) {
  auto path = cl.option("path");
  if (!path) return fail("缺少 path 参数");
  auto text = cli::read_text_file(*path);
  if (!text) return fail(cli::draft_read_error(text.error()));
  std::fputs(cli::formatted_draft(*text).c_str(), stdout);
  return 0;
}

}  // namespace

uint32_t parse_max_subtitle_length(const std::optional<std::string>& value) {
  constexpr uint32_t kDefault = 25;
  if (!value) return kDefault;
  std::string_view s = *value;
  // std::from_chars takes no plus sign, so one is removed first. "+30" gives 30; "++30" still has
  // a sign left and gives 25.
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars would take a second sign or stop early; the whole text must be digits.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone can still be too large: 4294967295 is returned, 4294967296 is out of range and
  // gives 25. "0" is a valid number and gives 0.
  if (ec != std::errc() || end != s.data() + s.size()) return kDefault;
  return n;
}

Result<cli::CliTranscribeRequest> read_timeline_options(
    const ParsedCommandLine& cl, const std::function<Result<std::string>(const std::string&)>& output_dir) {
  cli::CliTranscribeRequest o;
  auto name = cl.option("timeline-name");
  if (!name) return fail("缺少 timeline-name 参数");
  o.name = *name;
  o.from = cl.option("from").value_or("cli");
  auto audio = cl.option("audio-file-path");
  if (!audio) return fail("缺少 audio-file-path 参数");
  o.audio_file_path = *audio;
  if (auto out = cl.option("output")) {
    o.output = *out;
  } else {
    // Asked only without --output and after both required options were found, so an incomplete
    // command line fails before a folder is looked up.
    auto dir = output_dir(o.audio_file_path);
    if (!dir.ok()) return fail(dir.error());
    o.output = *dir;
  }
  if (auto model = cl.option("model")) o.model = cli::resolve_model_alias(*model);
  o.language = cl.option("language").value_or("zh");
  o.enable_noise_reduction = cli::parse_bool_option(std::nullopt, cl.option("enable-noise-reduction"), false);
  // The only one of the three switches whose fallback is true.
  o.enable_ai_correction = cli::parse_bool_option(std::nullopt, cl.option("enable-ai-correction"), true);
  o.max_subtitle_length = parse_max_subtitle_length(cl.option("max-subtitle-length"));
  o.enable_online_transcript = cli::parse_bool_option(std::nullopt, cl.option("enable-online-transcript"), false);
  return o;
}

std::optional<Result<int>> run_subcommand(const ParsedCommandLine& cl) {
  const std::string& sub = cl.subcommand;
  if (sub == "installed-models") return cli::print_installed_models();
  if (sub == "timeline-transcribe") return run_timeline_transcribe(cl);
  if (sub == "manuscript-matching") return run_manuscript_matching(cl);
  if (sub == "format-draft") return run_format_draft(cl);
  return std::nullopt;
}

Result<void> setup_app(App& app) {
  // The error text already names the step.
  if (auto r = ensure_hot_words_file(); !r.ok()) std::printf("%s\n", r.error().c_str());

  const auto& cl = app.command_line();
  if (cl.ok()) {
    // A command line that did not parse never gets here; the window opens as usual.
    if (auto run = run_subcommand(*cl)) {
      if (!run->ok()) return fail(run->error());
      std::fflush(stdout);
      std::fflush(stderr);
      // The first star takes the Result out of the optional, the second the exit code out of the
      // Result.
      exit_process(**run);
    }
  }

  if (auto r = verify_model_cache(); !r.ok())
    std::printf("⚠️  模型缓存初始化失败: %s\n", r.error().c_str());
  if (auto r = build_app_menu(app); !r.ok()) std::printf("❌ 菜单设置失败: %s\n", r.error().c_str());
  center_main_window(app);
  std::fflush(stdout);
  return {};
}

}  // namespace quorle::app
