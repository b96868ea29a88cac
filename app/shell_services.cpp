#include "app/shell_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "models/listing.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/no_links.h"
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
  // Another user who may write the data folder can plant a link under the
  // name: only the user's own link is followed, and anything but the user's
  // own regular file there is replaced, never written through.
  const auto real = platform::resolve_written_path(fs::absolute(file, ec));
  if (!real) return fail("初始化 hot_words.json 失败: " + file.string() + ": 路径上有另一用户的链接");
  struct stat st;
  if (::lstat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return {};
  if (auto r = platform::replace_file(*real, "[]", platform::FileMode::Document); !r)
    return fail("初始化 hot_words.json 失败: " + r.error());
  std::printf("已初始化缺失的 hot_words.json: %s\n", file.c_str());
  return {};
}

Result<json::Json> verify_model_cache() { return models::verify_model_cache(); }

}  // namespace quorle::app
