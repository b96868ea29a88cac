#include "cli/cli.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli/cli_result.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Manuscript matching and the run-log upload arrive later; until then the
// runs fail with these texts.
Result<std::string> cli_manuscript_matching(const std::string&, const std::string&, bool) {
  return fail("文稿匹配功能尚未提供");
}

Result<void> upload_run_log(const std::optional<std::string>&, const std::string&, const std::string&,
                            const std::string&) {
  return fail("运行日志上传功能尚未提供");
}

std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

Result<CliTranscribeOutcome> run_cli_on_runtime(CliTranscribeRequest request) {
  std::optional<Result<CliTranscribeOutcome>> outcome;
  try {
    std::thread worker([&] { outcome.emplace(cli_transcribe(request)); });
    worker.join();
  } catch (const std::system_error& e) {
    return fail("quorle_error=创建异步运行时失败: " + std::string(e.what()));
  }
  return std::move(*outcome);
}

Result<std::string> cli_run(const std::string& manuscript_path, const std::string& result_path, bool follow_script) {
  const std::string start_time = local_time_now();
  auto r = cli_manuscript_matching(manuscript_path, result_path, follow_script);
  const std::optional<std::string> remark = r ? std::nullopt : std::optional<std::string>(r.error());
  (void)upload_run_log(remark, "cli_manuscript_matching", start_time, r ? "completed" : "failed");
  return r;
}

Result<std::string> require_logged_in_user() {
  auto app = platform::read_app_json();
  if (!app) return fail(app.error());
  const Json* v = &*app;
  for (const char* key : {"user_session", "user", "key"}) {
    if (!v->is_object() || !v->contains(key)) return fail("请先在quorle软件中完成用户登录");
    v = &(*v)[key];
  }
  if (!v->is_string() || utf8::trim(v->get_ref<const std::string&>()).empty())
    return fail("请先在quorle软件中完成用户登录");
  return v->get<std::string>();
}

Result<std::pair<std::string, std::string>> cli_current_project_path(const std::string& media_path,
                                                                     const std::string& run_name) {
  auto app = platform::read_app_json();
  if (!app) return fail(app.error());
  auto project = current_project_of(*app);
  if (!project) return fail("请先打开 quorle 软件创建一个项目");
  auto name = path_file_name(*project);
  if (!name || !utf8::is_valid(*name)) return fail("无效的项目路径: " + *project);
  auto imported = cli_import_media(media_path, *project, run_name);
  if (!imported) return fail(imported.error());
  return std::pair{*name, *imported};
}

bool parse_bool_option(std::optional<bool> flag, const std::optional<std::string>& text, bool fallback) {
  if (flag) return *flag;
  if (!text) return fallback;
  const std::string v = utf8::ascii_lower(utf8::trim(*text));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return fallback;
}

Result<std::string> default_output_dir(const std::string& media_path) {
  fs::path dir;
  // A settings file that cannot be read only means there is no current project.
  if (auto app = platform::read_app_json()) {
    if (auto project = current_project_of(*app)) dir = fs::path(*project) / "transcriptions";
  }
  if (dir.empty()) {
    const fs::path parent = fs::path(media_path).parent_path();
    dir = parent.empty() ? fs::path("transcriptions") : parent / "transcriptions";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建输出目录: " + platform::os_error_text(ec.value()));
  return utf8::lossy(dir.string());
}

std::string resolve_model_alias(std::string_view model) {
  const std::string name(utf8::trim(model));
  if (name == "中英-v2-2026") return "qwen3-asr-0.6b-q8_0";
  if (name == "多语种-增强-2026") return "qwen3-asr-1.7b-q8_0";
  return name;
}

std::string draft_read_error(const std::string& cause) { return "quorle_error=读取文稿文件失败: " + cause; }

}  // namespace quorle::cli
