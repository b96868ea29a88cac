#include "app/setup.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/menu.h"
#include "platform/desktop.h"
#include "platform/os_error.h"

namespace quorle::app {

using platform::os_error_text;

namespace {

using platform::desktop::exit_process;

void center_main_window(App& app) { app.center_window("main"); }

Result<void> run_installed_models() {
  if (auto r = list_installed_models(); !r.ok()) {
    std::fprintf(stderr, "❌ 获取模型列表失败: %s\n", r.error().c_str());
    exit_process(1);
  }
  exit_process(0);
}

Result<void> run_timeline_transcribe(const ParsedCommandLine& cl) {
  std::printf("🎙️ Timeline 转录模式启动\n");
  auto options = read_timeline_options(cl, default_output_dir);
  if (!options.ok()) return fail(options.error());
  std::printf("📁 输出目录: %s\n", options->output.c_str());
  // Comes back only when the run could not start.
  if (auto r = run_cli_on_runtime(*options); !r.ok()) std::fprintf(stderr, "%s\n", r.error().c_str());
  exit_process(1);
}

Result<void> run_manuscript_matching(const ParsedCommandLine& cl) {
  std::printf("开始文稿匹配\n\n");
  auto path = cl.option("path");
  if (!path) return fail("缺少 path 参数");
  auto result_path = cl.option("transcribe-result-path");
  if (!result_path) return fail("缺少 transcribe-result-path 参数");
  bool follow = parse_bool_option(cl.option("enable-splite-follows-script"), false);
  auto r = cli_manuscript_matching(*path, *result_path, follow);
  if (!r.ok()) {
    std::fprintf(stderr, "quorle_error=%s\n", r.error().c_str());
    exit_process(1);
  }
  std::printf("✅ 文稿匹配纠错成功\n  字幕文件: %s\n", r->c_str());
  exit_process(0);
}

Result<void> run_format_draft(const ParsedCommandLine& cl) {
  auto path = cl.option("path");
  if (!path) return fail("缺少 path 参数");
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(draft_read_error(os_error_text(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(draft_read_error(os_error_text(errno ? errno : EIO)));
  auto lines = forma_draft(ss.str());
  if (!lines) {
    std::fprintf(stderr, "quorle_error=文稿格式化功能尚未提供\n");
    exit_process(1);
  }
  std::string out;
  for (size_t i = 0; i < lines->size(); ++i) out += (i ? "\n" : "") + (*lines)[i];
  std::printf("%s\n", out.c_str());
  exit_process(0);
}

}  // namespace

uint32_t parse_max_subtitle_length(const std::optional<std::string>& value) {
  constexpr uint32_t kDefault = 25;
  if (!value) return kDefault;
  std::string_view s = *value;
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars would take a second sign or stop early; the whole text must be digits.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return kDefault;
  return n;
}

Result<TimelineTranscribeOptions> read_timeline_options(
    const ParsedCommandLine& cl, const std::function<Result<std::filesystem::path>(const std::string&)>& output_dir) {
  TimelineTranscribeOptions o;
  auto name = cl.option("timeline-name");
  if (!name) return fail("缺少 timeline-name 参数");
  o.timeline_name = *name;
  o.from = cl.option("from").value_or("cli");
  auto audio = cl.option("audio-file-path");
  if (!audio) return fail("缺少 audio-file-path 参数");
  o.audio_file_path = *audio;
  if (auto out = cl.option("output")) {
    o.output = *out;
  } else {
    auto dir = output_dir(o.audio_file_path);
    if (!dir.ok()) return fail(dir.error());
    o.output = dir->string();
  }
  auto model = cl.option("model");
  o.model = model ? resolve_model_alias(*model) : "qwen3-asr-0.6b-q8_0";
  o.language = cl.option("language").value_or("zh");
  o.enable_noise_reduction = parse_bool_option(cl.option("enable-noise-reduction"), false);
  o.enable_ai_correction = parse_bool_option(cl.option("enable-ai-correction"), true);
  o.max_subtitle_length = parse_max_subtitle_length(cl.option("max-subtitle-length"));
  o.enable_online_transcript = parse_bool_option(cl.option("enable-online-transcript"), false);
  return o;
}

Result<void> setup_app(App& app) {
  // The error text already names the step.
  if (auto r = ensure_hot_words_file(); !r.ok()) std::printf("%s\n", r.error().c_str());

  const auto& cl = app.command_line();
  if (cl.ok()) {
    const std::string& sub = cl->subcommand;
    if (sub == "installed-models") return run_installed_models();
    if (sub == "timeline-transcribe") return run_timeline_transcribe(*cl);
    if (sub == "manuscript-matching") return run_manuscript_matching(*cl);
    if (sub == "format-draft") return run_format_draft(*cl);
  }

  if (auto r = verify_model_cache(); !r.ok())
    std::printf("⚠️  模型缓存初始化失败: %s\n", r.error().c_str());
  if (auto r = build_app_menu(app); !r.ok()) std::printf("❌ 菜单设置失败: %s\n", r.error().c_str());
  center_main_window(app);
  std::fflush(stdout);
  return {};
}

}  // namespace quorle::app
