#include "app/shell_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "models/listing.h"
#include "platform/desktop.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"

namespace quorle::app {

namespace fs = std::filesystem;
using platform::os_error_text;

// The folder the settings store and the hot-word readers use.
Result<void> ensure_hot_words_file() { return ensure_hot_words_file(platform::resolve_app_data_dir()); }

Result<void> ensure_hot_words_file(const fs::path& app_data) {
  std::error_code ec;
  fs::create_directories(app_data, ec);
  if (ec) return fail("创建应用数据目录失败: " + os_error_text(ec.value()));
  fs::path file = app_data / "hot_words.json";
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) return {};
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return fail("初始化 hot_words.json 失败: " + os_error_text(errno));
  bool ok = std::fwrite("[]", 1, 2, f) == 2;
  int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return fail("初始化 hot_words.json 失败: " + os_error_text(err ? err : EIO));
  std::printf("已初始化缺失的 hot_words.json: %s\n", file.c_str());
  return {};
}

bool parse_bool_option(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  std::string v = *value;
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

std::string resolve_model_alias(const std::string& model) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = model.size();
  while (b < e && is_space(model[b])) ++b;
  while (e > b && is_space(model[e - 1])) --e;
  std::string name = model.substr(b, e - b);
  if (name == "中英-v2-2026") return "qwen3-asr-0.6b-q8_0";
  if (name == "多语种-增强-2026") return "qwen3-asr-1.7b-q8_0";
  return name;
}

// Stand-in until the command-line runs arrive: the folder next to the audio
// file, without the current project's folder from the settings.
Result<fs::path> default_output_dir(const std::string& audio_file_path) {
  fs::path parent = fs::path(audio_file_path).parent_path();
  fs::path dir = parent.empty() ? fs::path("transcriptions") : parent / "transcriptions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建输出目录: " + os_error_text(ec.value()));
  return dir;
}

Result<void> list_installed_models() { return fail("模型列表功能尚未提供"); }

Result<void> run_cli_on_runtime(const TimelineTranscribeOptions&) {
  std::fprintf(stderr, "quorle_error=时间线转录功能尚未提供\n");
  platform::desktop::exit_process(1);
}

Result<std::string> cli_manuscript_matching(const std::string&, const std::string&, bool) {
  return fail("文稿匹配功能尚未提供");
}

std::string draft_read_error(const std::string& cause) { return "quorle_error=读取文稿文件失败: " + cause; }

std::optional<std::vector<std::string>> forma_draft(const std::string&) { return std::nullopt; }

Result<json::Json> verify_model_cache() { return models::verify_model_cache(); }

}  // namespace quorle::app
