#include "platform/file_lock.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_io.h"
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

std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

// Walks the entries in the folder `dir_fd` with `each(listing_fd, entry)`.
template <typename Each>
void for_each_name(int dir_fd, Each each) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  while (dirent* e = ::readdir(listing)) each(listing_fd, *e);
  ::closedir(listing);
}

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

namespace {

// create_held_file in the folder `dir_fd`, for names relative to `names_fd`.
int held_file_in(int dir_fd, int names_fd, mode_t mode, const std::function<std::string()>& next_name,
                 std::string& path, const std::function<bool(const std::string& name, int fd)>& naming) {
  const int unnamed = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    ::flock(unnamed, LOCK_EX | LOCK_NB);  // nobody else can reach it yet
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    if (::fchmod(unnamed, mode) == 0) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        path = next_name();
        if (!naming(path, unnamed)) break;
        if (::linkat(AT_FDCWD, self.c_str(), names_fd, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
        if (errno != EEXIST) break;
      }
    }
    ::close(unnamed);  // without /proc, or refused: made by its name below
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = next_name();
    const int fd = ::openat(names_fd, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);  // new: nobody else holds it
    (void)::fchmod(fd, mode);        // FAT keeps modes of its own
    if (naming(path, fd)) return fd;
    const int e = errno;
    ::unlinkat(names_fd, path.c_str(), 0);
    ::close(fd);
    errno = e;
    return -1;
  }
  return -1;  // errno is EEXIST
}

}  // namespace

int create_held_file(int dir_fd, mode_t mode, const std::function<std::string()>& next_name, std::string& path,
                     const std::function<bool(const std::string& name, int fd)>& naming) {
  return held_file_in(dir_fd, dir_fd, mode, next_name, path, naming);
}

int create_held_file(const fs::path& dir, mode_t mode, const std::function<std::string()>& next_name, std::string& path,
                     const std::function<bool(const std::string& name, int fd)>& naming) {
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  const int fd = held_file_in(dir_fd, AT_FDCWD, mode, next_name, path, naming);
  const int e = errno;
  ::close(dir_fd);
  errno = e;
  return fd;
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

std::optional<FileIdentity> identity_of(int fd) { return identity_of(fd, ""); }

std::optional<FileIdentity> identity_of(int dir_fd, const char* name) {
  struct statx sx;
  const int how = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  if (::statx(dir_fd, name, how, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) id.born_ns = sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec;
  return id;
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

bool is_staged_name(std::string_view name) {
  const auto at = name.rfind(kMark);
  if (at == std::string_view::npos || at < 2 || name[0] != '.' || name.size() < at + kMarkedSuffix) return false;
  const std::string_view target = name.substr(1, at - 1), rest = name.substr(at + kMarkedSuffix);
  return is_replacement_temp(name.substr(0, at + kMarkedSuffix), target) && (rest.empty() || rest == extension_of(target));
}

std::vector<std::string> names_of(int dir_fd, const FileIdentity& id) {
  std::vector<std::string> out;
  for_each_name(dir_fd, [&](int listing_fd, const dirent& e) {
    if (e.d_ino == id.ino && identity_of(listing_fd, e.d_name) == id) out.emplace_back(e.d_name);
  });
  return out;
}

namespace {

// The one rule: the file `name` in the folder `listing_fd` is a cut-off
// writer's when it is a regular file of this user that nobody holds and that
// `is_leftover` takes (it hears the file's identity and its lstat); one of
// mode 0 only once it has not changed for two seconds. 1 when it went, 0 when
// it stays, -1 when it stays because someone holds it.
int remove_if_cut_off(int listing_fd, const char* name, const timespec& now,
                      const std::function<bool(const FileIdentity&, const struct stat&)>& is_leftover) {
  const int fd = ::openat(listing_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  int gone = 0;
  struct stat st, named;
  const auto id = identity_of(fd);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && id && is_leftover(*id, st) &&
      ((st.st_mode & 07777) != 0 || now.tv_sec - st.st_ctim.tv_sec >= 2)) {
    if (held_by_anyone(fd))
      gone = -1;
    else if (::fstatat(listing_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
             named.st_dev == st.st_dev && ::unlinkat(listing_fd, name, 0) == 0)
      gone = 1;
  }
  ::close(fd);
  return gone;
}

// Puts the earlier target `name` back under the target's name, which is
// free or holds no file of ours; what is there takes the hidden name.
void put_back(int listing_fd, const char* name, const std::string& target, bool target_free) {
  const char* to = target.c_str();
  if (::renameat2(listing_fd, name, listing_fd, to, target_free ? RENAME_NOREPLACE : RENAME_EXCHANGE) == 0 ||
      errno != EINVAL)
    return;
  if (!target_free) {
    (void)::renameat(listing_fd, name, listing_fd, to);  // without the flags: over the stranger's entry
  } else if (::linkat(listing_fd, name, listing_fd, to, 0) == 0) {
    ::unlinkat(listing_fd, name, 0);
  }
}

}  // namespace

int sweep_staged_leftovers(int dir_fd, const NotedRun* noted, bool* held) {
  int removed = 0;
  bool any_held = false;
  // The earlier file goes back only where the target's name is free or no file of ours took it.
  bool target_free = false, target_open = false;
  if (noted) {
    struct stat st;
    if (::fstatat(dir_fd, noted->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      target_free = target_open = errno == ENOENT;
    else
      target_open = !S_ISREG(st.st_mode) || st.st_uid != ::geteuid();
  }
  for_each_name(dir_fd, [&](int listing_fd, const dirent& e) {
    const std::string_view name = e.d_name;
    // A note's sweep takes only its run's files: another run's earlier file may await its put-back.
    const bool candidate = noted ? name != noted->target && (e.d_ino == noted->staged.ino ||
                                                              (noted->earlier && e.d_ino == noted->earlier->ino))
                                 : is_staged_name(name);
    if (!candidate) return;
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    bool restore = false;
    const int went = remove_if_cut_off(listing_fd, e.d_name, now, [&](const FileIdentity& id, const struct stat&) {
      if (!noted || id == noted->staged) return true;
      if (!noted->earlier || id != *noted->earlier) return false;
      restore = target_open;
      return !restore && (is_staged_name(name) || noted->earlier_lone);
    });
    if (restore) {
      put_back(listing_fd, e.d_name, noted->target, target_free);
      target_free = target_open = false;
    }
    removed += went > 0;
    any_held |= went < 0 && noted;
  });
  if (held) *held = any_held;
  return removed;
}

bool is_shared_file_name(std::string_view name) {
  for (std::string_view shared : {"app.json", "store.json", "hot_words.json", "project.json", "cli_result.json"})
    if (name == shared) return true;
  return false;
}

namespace {

// The user of `uid` as the passwd database names them, with the number.
std::string user_label(uid_t uid) {
  passwd entry, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
    return "用户 " + std::string(found->pw_name) + "（uid " + std::to_string(uid) + "）";
  return "用户 uid " + std::to_string(uid);
}

// Whose process holds the flock on the file `st` is, by /proc/locks; none
// when it cannot be told (a process of another pid namespace).
std::optional<uid_t> flock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(" FLOCK ") == std::string::npos) continue;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device in hex, the inode in decimal
    std::istringstream fields(line);
    std::string n, kind, advisory, mode, where;
    long pid = 0;
    if (!(fields >> n >> kind >> advisory >> mode >> pid >> where) || pid <= 0) continue;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
    if (ino != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    struct stat proc;
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0) return proc.st_uid;
  }
  return std::nullopt;
}

}  // namespace

std::string lock_busy_reason(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path lock = dir / lock_file_name(target.filename().string());
  // Another user's program, or a lock file of another user's that we cannot
  // lock: the user then knows whom to ask.
  std::string holder = "另一个程序";
  struct stat st;
  if (UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) {
    const uid_t who = flock_holder(st).value_or(st.st_uid);
    if (who != ::geteuid()) holder = user_label(who) + "的程序";
  }
  return "锁文件 " + utf8::lossy(lock.string()) + " 被" + holder + "占用，等待超时，未写入 " +
         utf8::lossy(target.string());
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
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // Another user's lock file that we may read; when there is none, the
    // first refusal (a folder we may not write, a read-only mount) is the cause.
    const int first = errno;
    fd = ::open(lock.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT) errno = first;
  }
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
                 (errno == EINVAL ? std::string("不是普通文件") : os_error_text(errno));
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
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quorle::platform
