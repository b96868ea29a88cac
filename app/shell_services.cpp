#include "app/shell_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "models/listing.h"
#include "platform/file_lock.h"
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
  platform::FileLock lock(file);  // quorle-cli may be writing its first words
  if (!lock.held()) return fail("初始化 hot_words.json 失败: " + lock.reason());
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

Result<json::Json> verify_model_cache() { return models::verify_model_cache(); }

}  // namespace quorle::app
