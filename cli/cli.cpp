/*
 * Carries the small steps around a command-line run: times and the run log, the user and project
 * lookups in app.json, text input, option parsing and the output folder. `cli_run` shows the main
 * path: it notes the start time, runs the matching, then hands the outcome to `upload_run_log`,
 * which needs a key from `require_logged_in_user` before it sends anything. Times travel as text
 * from `local_time_now`, and `run_log_body` parses them back to work out a duration, so both must
 * keep the same pattern. The settings are read afresh by each function that needs them, with no
 * state kept between calls.
 */
#include "cli/cli.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli/cli_result.h"
#include "llm/run_log.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"
#include "records/json.h"
#include "records/utf8.h"
#include "text/manuscript.h"

namespace quorle::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A "%Y-%m-%dT%H:%M:%S" text as seconds of a zone-less clock; none when it is
// not exactly that pattern.
std::optional<std::int64_t> naive_seconds(const std::string& text) {
  // `%n` stores how many characters were consumed and is not counted in the 6 fields; starting at
  // 0, it stays wrong if the scan stops early.
  int y, mo, d, h, mi, se, used = 0;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 || used != 19)
    return std::nullopt;
  // `%2d` also takes blanks and signs, so "2024- 1-05T10:00:00" would pass the scan at 19
  // characters; these positions must hold digits.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // `tm` counts years from 1900 and months from 0: 2024-03-05 becomes year 124, month 2.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // The fields are read as if they were UTC. Two local times taken under the same zone offset are
  // shifted equally, so their difference is still right.
  const std::time_t t = ::timegm(&tm);
  // timegm folds 31 April into 1 May: only dates that survive unchanged are real.
  if (tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d || tm.tm_hour != h || tm.tm_min != mi ||
      tm.tm_sec != se)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string run_log_body(const std::optional<std::string>& remark, const std::string& task_type,
                         const std::string& start_time, const std::string& end_time, const std::string& status) {
  // One `now` serves both fallbacks, so two unreadable times give a duration of 0. Readable ones
  // 90 seconds apart give 90 * 1000 = 90000.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t start = naive_seconds(start_time).value_or(now);
  const std::int64_t end = naive_seconds(end_time).value_or(now);
  // A clock set back during the run would give a negative span.
  const std::uint64_t duration_ms = end > start ? static_cast<std::uint64_t>(end - start) * 1000 : 0;
  const Json body{{"duration_ms", duration_ms},
                  {"end_time", end_time},
                  {"remark", remark ? Json(*remark) : Json(nullptr)},
                  {"start_time", start_time},
                  {"status", status},
                  {"task_type", task_type}};
  return json::dump(body);
}

// The end time is taken here, so call this as soon as the run has ended. Without a key it returns
// before building a body, and the caller learns nothing about the sending.
void upload_run_log(const std::optional<std::string>& remark, const std::string& task_type,
                    const std::string& start_time, const std::string& status) {
  auto key = require_logged_in_user();
  if (!key) return;
  const std::string end_time = local_time_now();
  llm::post_run_log(*key, run_log_body(remark, task_type, start_time, end_time, status));
}

// Failure goes to standard error and success to standard output. The flush hands the line over at
// once, even when standard output is a pipe and therefore block-buffered.
int report_matching_outcome(const Result<std::string>& outcome) {
  if (!outcome) {
    std::fprintf(stderr, "quorle_error=%s\n", outcome.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  std::printf("✅ 文稿匹配纠错成功\n  字幕文件: %s\n", outcome->c_str());
  std::fflush(stdout);
  return 0;
}

// The whole file is checked as UTF-8 before the mark is looked for; the mark is the three bytes EF
// BB BF, hence the erase of 3.
Result<std::string> read_text_file(const std::string& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return fail(text.error());
  if (!utf8::is_valid(*text)) return fail("stream did not contain valid UTF-8");
  // A manuscript or transcript saved by a Windows editor begins with a byte-order mark.
  if (utf8::without_bom(*text).size() != text->size()) text->erase(0, 3);
  return text;
}

std::string formatted_draft(std::string_view text) {
  const auto lines = text::forma_draft(text);
  std::string out;
  // Breaks go between lines and one more is added at the end: "a" and "b" give "a\nb\n", and a
  // text with no lines still gives a single "\n".
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

Result<CliTranscribeOutcome> run_cli_on_runtime(CliTranscribeRequest request) {
  std::optional<Result<CliTranscribeOutcome>> outcome;
  try {
    // The lambda holds references to `request` and `outcome`, which is sound because the join
    // comes before this frame ends. After it `outcome` is filled; the catch is for a thread that
    // cannot be started, while a failed transcription arrives as the Result inside `outcome`.
    std::thread worker([&] { outcome.emplace(cli_transcribe(request)); });
    worker.join();
  } catch (const std::system_error& e) {
    return fail("quorle_error=创建异步运行时失败: " + std::string(e.what()));
  }
  return std::move(*outcome);
}

// The log is sent for both outcomes, with the error text as the remark of a failed run, and the
// matching's own result is returned unchanged.
Result<std::string> cli_run(const std::string& manuscript_path, const std::string& result_path, bool follow_script) {
  const std::string start_time = local_time_now();
  auto r = cli_manuscript_matching(manuscript_path, result_path, follow_script);
  const std::optional<std::string> remark = r ? std::nullopt : std::optional<std::string>(r.error());
  upload_run_log(remark, "cli_manuscript_matching", start_time, r ? "completed" : "failed");
  return r;
}

Result<std::string> require_logged_in_user() {
  auto app = platform::read_app_json();
  if (!app) return fail(app.error());
  const Json* v = &*app;
  // Walks down user_session, user, key by pointer. A missing level, or one that is not an object,
  // gives the same "not signed in" answer as a blank key.
  for (const char* key : {"user_session", "user", "key"}) {
    if (!v->is_object() || !v->contains(key)) return fail("请先在quorle软件中完成用户登录");
    v = &(*v)[key];
  }
  if (!v->is_string() || utf8::trim(v->get_ref<const std::string&>()).empty())
    return fail("请先在quorle软件中完成用户登录");
  return v->get<std::string>();
}

Result<std::pair<std::string, std::string>> cli_current_project_path(const std::string& media_path,
                                                                     const std::string& run_name,
                                                                     const std::string& readable) {
  auto app = platform::read_app_json();
  if (!app) return fail(app.error());
  auto project = current_project_of(*app);
  if (!project) return fail("请先打开 quorle 软件创建一个项目");
  // Only the folder's last component is handed back as the project name, and it must be valid
  // UTF-8; this is settled before the import changes anything on disk.
  auto name = path_file_name(*project);
  if (!name || !utf8::is_valid(*name)) return fail("无效的项目路径: " + *project);
  auto imported = cli_import_media(media_path, *project, run_name, readable);
  if (!imported) return fail(imported.error());
  return std::pair{*name, *imported};
}

bool parse_bool_option(std::optional<bool> flag, const std::optional<std::string>& text, bool fallback) {
  if (flag) return *flag;
  if (!text) return fallback;
  const std::string v = utf8::ascii_lower(utf8::trim(*text));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  // Unknown text is not an error: " YES " gives true, but a typo such as "ture" quietly takes the
  // fallback.
  return fallback;
}

Result<std::string> default_output_dir(const std::string& media_path) {
  fs::path dir;
  // A settings file that cannot be read only means there is no current project.
  if (auto app = platform::read_app_json()) {
    if (auto project = current_project_of(*app)) dir = fs::path(*project) / "transcriptions";
  }
  // An empty `dir` means no project was found. "/a/b.mp4" then leads to "/a/transcriptions", and a
  // bare "b.mp4" to "transcriptions" under the working directory.
  if (dir.empty()) {
    const fs::path parent = fs::path(media_path).parent_path();
    dir = parent.empty() ? fs::path("transcriptions") : parent / "transcriptions";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建输出目录: " + platform::os_error_text(ec.value()));
  return utf8::lossy(dir.string());
}

// Matching is exact after trimming, and an unknown name is not checked here.
std::string resolve_model_alias(std::string_view model) {
  const std::string name(utf8::trim(model));
  if (name == "中英-v2-2026") return "qwen3-asr-0.6b-q8_0";
  if (name == "多语种-增强-2026") return "qwen3-asr-1.7b-q8_0";
  return name;
}

std::string draft_read_error(const std::string& cause) { return "quorle_error=读取文稿文件失败: " + cause; }

}  // namespace quorle::cli
