#include "platform/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/known_folders.h"

namespace quorle::platform {

namespace fs = std::filesystem;

Result<fs::path> private_temp_dir() {
  fs::path dir = temp_dir() / ("quorle-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("无法创建临时目录 " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("无法读取临时目录 " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("临时目录不属于当前用户: " + dir.string());
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("无法设置目录权限 " + dir.string() + ": " + std::strerror(errno));
  }
  return dir;
}

std::string unique_stamp() {
  static std::atomic<unsigned long> counter{0};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(secs.count()) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

Result<int> create_exclusive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  return fd;
}

void TempFiles::remove_all() {
  if (paths_.empty()) return;
  for (const auto& p : paths_) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  paths_.clear();
  if (on_removed_) on_removed_();
}

}  // namespace quorle::platform
