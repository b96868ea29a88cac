#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "records/utf8.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

std::mutex wait_mu;
std::optional<LockWait> lock_wait;  // none: wait without end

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

std::string lock_busy_reason(const fs::path& target) {
  return "另一个 quorle 程序正在写入 " + utf8::lossy(target.string()) + "，等待超时";
}

std::string FileLock::busy_reason() const { return lock_busy_reason(target_); }

void bound_lock_waits(std::optional<LockWait> wait) {
  std::lock_guard guard(wait_mu);
  lock_wait = std::move(wait);
}

FileLock::FileLock(const fs::path& target) : target_(target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path lock = dir / lock_file_name(target.filename().string());
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fd_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // another user's lock file
  if (fd_ < 0) return;
  std::optional<LockWait> wait;
  {
    std::lock_guard guard(wait_mu);
    wait = lock_wait;
  }
  const int how = wait ? LOCK_EX | LOCK_NB : LOCK_EX;
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + (wait ? wait->bound : std::chrono::milliseconds(0));
  bool told = false;
  while (::flock(fd_, how) != 0) {
    if (errno == EWOULDBLOCK && wait) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up) {
        timed_out_ = true;
      } else {
        // the usual wait, a writer's moment under the lock, passes unsaid
        if (!told && wait->waiting && now - start >= std::chrono::milliseconds(500)) {
          wait->waiting(target);
          told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    } else if (errno == EINTR) {
      continue;
    }
    ::close(fd_);
    fd_ = -1;
    return;
  }
  remove_stale_temps(target);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quorle::platform
