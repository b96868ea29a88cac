#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

bool temp_suffix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void remove_stale_temps(const fs::path& target) {
  const std::string name = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!is_replacement_temp(it->path().filename().string(), name)) continue;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) ::unlink(it->path().c_str());
  }
}

}  // namespace

std::string lock_file_name(std::string_view target_name) {
  std::string out(".");
  out.append(target_name).append(".lock");
  return out;
}

int create_replacement_temp(int dir_fd, const fs::path& target, std::string& temp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string prefix = (target.parent_path() / ("." + target.filename().string() + ".")).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = prefix;
    for (int i = 0; i < 6; ++i) temp += kChars[random() % (sizeof kChars - 1)];
    const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

bool is_replacement_temp(std::string_view name, std::string_view target_name) {
  // The six characters after ".<target>." (see create_replacement_temp)
  if (name.size() != target_name.size() + 8 || name[0] != '.' || name.substr(1, target_name.size()) != target_name ||
      name[target_name.size() + 1] != '.')
    return false;
  for (char c : name.substr(target_name.size() + 2))
    if (!temp_suffix_char(c)) return false;
  return true;
}

bool is_shared_file_name(std::string_view name) {
  for (std::string_view shared : {"app.json", "store.json", "hot_words.json", "project.json", "cli_result.json"})
    if (name == shared) return true;
  return false;
}

FileLock::FileLock(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path lock = dir / lock_file_name(target.filename().string());
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fd_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // another user's lock file
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  remove_stale_temps(target);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quorle::platform
