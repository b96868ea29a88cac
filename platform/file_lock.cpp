#include "platform/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

std::mutex wait_mu;
LockWait lock_wait{kLockWaitBound, {}};

bool temp_suffix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What follows ".<target>" in the program's own temporary names: a token no
// person types, so a user's ".project.json.backup" is never taken for one.
constexpr std::string_view kMark = ".~quorle-";
constexpr std::size_t kMarkedSuffix = kMark.size() + 6;

}  // namespace

std::string lock_file_name(std::string_view target_name) {
  std::string out(".");
  out.append(target_name).append(".lock");
  return out;
}

std::string replacement_temp_name(const fs::path& target, std::string_view extension) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name(".");
  name.append(target.filename().string()).append(kMark);
  std::string temp = (target.parent_path() / name).string();
  for (int i = 0; i < 6; ++i) temp += kChars[random() % (sizeof kChars - 1)];
  temp += extension;
  return temp;
}

int create_replacement_temp(int dir_fd, const fs::path& target, std::string& temp, std::string_view extension,
                            mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = replacement_temp_name(target, extension);
    const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);  // new: nobody else holds it
    // A file system without modes of its own (FAT) refuses the change and shows its own.
    (void)::fchmod(fd, mode);
    return fd;
  }
  return -1;  // errno is EEXIST
}

int create_held_file(const fs::path& dir, mode_t mode, const std::function<std::string()>& next_name, std::string& path,
                     const std::function<bool(const std::string& name, int fd)>& naming) {
  const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    ::flock(unnamed, LOCK_EX | LOCK_NB);  // nobody else can reach it yet
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    if (::fchmod(unnamed, mode) == 0) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        path = next_name();
        if (!naming(path, unnamed)) break;
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
        if (errno != EEXIST) break;
      }
    }
    ::close(unnamed);  // without /proc, or refused: made by its name below
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = next_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);  // new: nobody else holds it
    (void)::fchmod(fd, mode);        // FAT keeps modes of its own
    if (naming(path, fd)) return fd;
    const int e = errno;
    ::unlink(path.c_str());
    ::close(fd);
    errno = e;
    return -1;
  }
  return -1;  // errno is EEXIST
}

int create_staged_output(const fs::path& target, mode_t mode, std::string& temp,
                         const std::function<bool(const std::string& name, int fd)>& naming) {
  const std::string extension = target.extension().string();
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  return create_held_file(
      dir, mode, [&] { return replacement_temp_name(target, extension); }, temp, naming);
}

bool held_by_anyone(int fd) {
  // flock and fcntl/lockf locks do not see each other: both are asked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: treated as held
  return probe.l_type != F_UNLCK;
}

namespace {

// Removes `name` from the folder `listing_fd` when it is a regular file of
// this user that nobody holds and, unless `fresh_ok` says a new one is cut
// off too, has not changed for a second.
void remove_if_cut_off(int listing_fd, const char* name, const timespec& now, bool (*fresh_ok)(const struct stat&)) {
  const int fd = ::openat(listing_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st, named;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (fresh_ok(st) || now.tv_sec - st.st_ctim.tv_sec >= 2) && !held_by_anyone(fd) &&
      ::fstatat(listing_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
      named.st_dev == st.st_dev)
    ::unlinkat(listing_fd, name, 0);
  ::close(fd);
}

std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

// Walks the names in the folder `dir_fd` with `each(listing_fd, name, now)`.
template <typename Each>
void for_each_name(int dir_fd, Each each) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (dirent* e = ::readdir(listing)) each(listing_fd, e->d_name, now);
  ::closedir(listing);
}

// Removes beside `target` the names `of_target` takes for it that cut-off
// writers left. One of mode 0 (a writer between its create and its lock)
// goes only once it has not changed for a second, unless `writers_locked`
// says that every writer of such a name is kept out by the lock we hold.
void sweep_beside(const fs::path& target, bool (*of_target)(std::string_view name, std::string_view target_name),
                  bool writers_locked) {
  const std::string target_name = target.filename().string();
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  for_each_name(dir_fd, [&](int listing_fd, const char* entry, const timespec& now) {
    if (!of_target(entry, target_name)) return;
    if (writers_locked)
      remove_if_cut_off(listing_fd, entry, now, [](const struct stat&) { return true; });
    else
      remove_if_cut_off(listing_fd, entry, now, [](const struct stat& st) { return (st.st_mode & 07777) != 0; });
  });
  ::close(dir_fd);
}

}  // namespace

void sweep_cut_off_temps(int dir_fd, std::string_view target_name) {
  const std::string_view wanted = extension_of(target_name);
  if (wanted.empty()) return;
  // Other targets' writers may be anywhere between their create and their lock.
  for_each_name(dir_fd, [&](int listing_fd, const char* entry, const timespec& now) {
    const std::string_view name = entry;
    if (name.size() < kMarkedSuffix + 2 || name[0] != '.') return;
    const std::string_view target = name.substr(1, name.size() - 1 - kMarkedSuffix);
    if (!is_replacement_temp(name, target) || extension_of(target) != wanted) return;
    remove_if_cut_off(listing_fd, entry, now, [](const struct stat&) { return false; });
  });
}

void sweep_cut_off_staged_outputs(const fs::path& target) { sweep_beside(target, is_staged_output, false); }

std::optional<FileIdentity> identity_of(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) id.born_ns = sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec;
  return id;
}

bool remove_noted_staged_output(const fs::path& path, const FileIdentity& noted) {
  if (!has_temp_mark(path.filename().string())) return true;  // never ours: the note is wrong
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return true;
  const std::string name = path.filename().string();
  bool done = true;
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  struct stat st, named;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && identity_of(fd) == noted) {
    if (held_by_anyone(fd))
      done = false;  // still written (a killed program's ffmpeg on its way out): a later start looks again
    else if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
             named.st_dev == st.st_dev)
      ::unlinkat(dir_fd, name.c_str(), 0);
  }
  if (fd >= 0) ::close(fd);
  ::close(dir_fd);
  return done;
}

bool has_temp_mark(std::string_view name) {
  const auto at = name.rfind(kMark);
  if (name.empty() || name[0] != '.' || at == std::string_view::npos || at < 2 || name.size() < at + kMarkedSuffix)
    return false;
  for (char c : name.substr(at + kMark.size(), 6))
    if (!temp_suffix_char(c)) return false;
  return true;
}

bool is_replacement_temp(std::string_view name, std::string_view target_name) {
  // ".<target>" then the mark and six characters (see replacement_temp_name)
  if (name.size() != target_name.size() + 1 + kMarkedSuffix || name[0] != '.' ||
      name.substr(1, target_name.size()) != target_name || name.substr(target_name.size() + 1, kMark.size()) != kMark)
    return false;
  for (char c : name.substr(target_name.size() + 1 + kMark.size()))
    if (!temp_suffix_char(c)) return false;
  return true;
}

bool is_staged_output(std::string_view name, std::string_view target_name) {
  const std::string_view extension = extension_of(target_name);
  return name.ends_with(extension) && is_replacement_temp(name.substr(0, name.size() - extension.size()), target_name);
}

bool is_shared_file_name(std::string_view name) {
  for (std::string_view shared : {"app.json", "store.json", "hot_words.json", "project.json", "cli_result.json"})
    if (name == shared) return true;
  return false;
}

std::string lock_busy_reason(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  return "锁文件 " + utf8::lossy((dir / lock_file_name(target.filename().string())).string()) +
         " 被另一个程序占用，等待超时，未写入 " + utf8::lossy(target.string());
}

std::string FileLock::reason() const { return failure_; }

void bound_lock_waits(LockWait wait) {
  std::lock_guard guard(wait_mu);
  lock_wait = std::move(wait);
}

namespace {

// The lock file at `lock`, made if missing, opened without waiting on what
// is no regular file; -1 with errno set, EINVAL for something else in its place.
int open_lock_file(const fs::path& lock) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    fd = ::open(lock.c_str(), O_RDONLY | kFlags);  // another user's lock file that we may read
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

FileLock::FileLock(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path lock = dir / lock_file_name(target.filename().string());
  LockWait wait;
  {
    std::lock_guard guard(wait_mu);
    wait = lock_wait;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + wait.bound;
  bool told = false;
  for (;;) {
    const int fd = open_lock_file(lock);
    if (fd < 0) {
      // Going on unlocked would let two writers interleave: the write is refused.
      failure_ = "无法打开锁文件 " + utf8::lossy(lock.string()) + ": " +
                 (errno == EINVAL ? std::string("not a regular file") : os_error_text(errno));
      return;
    }
    bool locked = true;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        const auto now = std::chrono::steady_clock::now();
        if (now < give_up) {
          // the usual wait, a writer's moment under the lock, passes unsaid
          if (!told && wait.waiting && now - start >= std::chrono::milliseconds(500)) {
            wait.waiting(target);
            told = true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        timed_out_ = true;
        failure_ = lock_busy_reason(target);
      } else if (errno == EINTR) {
        continue;
      } else {
        failure_ = "无法锁定 " + utf8::lossy(lock.string()) + ": " + os_error_text(errno);
      }
      locked = false;
      break;
    }
    if (!locked) {
      ::close(fd);
      return;
    }
    // A project's delete removes its lock files under their locks: a writer
    // that waited on one so removed holds nothing another writer shares.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      break;
    }
    const int gone = errno;
    ::close(fd);
    if (gone == ENOENT) {
      failure_ = "锁文件已被删除: " + utf8::lossy(lock.string());
      return;
    }
    // made anew by a writer after us: that one is the lock now
  }
  // Every writer of the target stages its temporary file under this lock.
  sweep_beside(target, is_replacement_temp, true);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quorle::platform
