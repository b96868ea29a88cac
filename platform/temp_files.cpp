#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/known_folders.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

enum class Claim { Ours, NotOurs, Failed };

// Makes `dir` (0700) when missing and takes it when it is a folder of this
// user's, not a link, whose mode is then put back to 0700; NotOurs for a
// name someone else made first. The reason of a refusal goes to `why`.
Claim claim_private_folder(const fs::path& dir, std::string& why) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "无法创建临时目录 " + dir.string() + ": " + std::strerror(errno);
    return Claim::Failed;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    why = "无法读取临时目录 " + dir.string() + ": " + std::strerror(errno);
    return Claim::Failed;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    why = "临时目录不属于当前用户: " + dir.string();
    return Claim::NotOurs;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    why = "无法设置目录权限 " + dir.string() + ": " + std::strerror(errno);
    return Claim::Failed;
  }
  return Claim::Ours;
}

// Whether `dir` is, as it stands, a folder only this user may enter.
bool is_private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 07777) == 0700;
}

// The system's runtime folder of this user, when it gives one that is only
// ours; the session manager makes it before any other user could.
std::optional<fs::path> runtime_folder() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (!v || *v != '/' || !is_private_folder(v)) return std::nullopt;
  return fs::path(v);
}

// "quorle-<uid>-XXXXXX": the names this user's programs make when another
// user holds the plain one. mkdtemp picks a name nobody had, so they cannot
// be taken in advance.
std::string fresh_base_prefix() { return "quorle-" + std::to_string(::getuid()) + "-"; }

bool is_fresh_base_name(std::string_view name) {
  const std::string prefix = fresh_base_prefix();
  return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

// This user's folders of that form in `tmp`, in name order: every process
// then settles on the same one, and its caches stay shared.
std::vector<fs::path> fresh_bases(const fs::path& tmp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (is_fresh_base_name(it->path().filename().string()) && is_private_folder(it->path())) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The fresh folder each system temp folder got in this process (tests move TMPDIR).
std::mutex fresh_mutex;
std::map<fs::path, fs::path> fresh_chosen;

Result<fs::path> fresh_base(const fs::path& tmp) {
  std::lock_guard guard(fresh_mutex);
  if (auto it = fresh_chosen.find(tmp); it != fresh_chosen.end() && is_private_folder(it->second)) return it->second;
  fs::path chosen;
  if (auto found = fresh_bases(tmp); !found.empty()) {
    chosen = found.front();
  } else {
    std::string name = (tmp / (fresh_base_prefix() + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) return fail("无法创建临时目录 " + name + ": " + std::strerror(errno));
    chosen = name;
  }
  fresh_chosen[tmp] = chosen;
  return chosen;
}

}  // namespace

Result<fs::path> private_temp_base() { return private_temp_base(temp_dir()); }

Result<fs::path> private_temp_base(const fs::path& tmp) {
  const fs::path named = tmp / ("quorle-" + std::to_string(::getuid()));
  std::string why;
  switch (claim_private_folder(named, why)) {
    case Claim::Ours:
      return named;
    case Claim::Failed:
      return fail(why);
    case Claim::NotOurs:
      break;
  }
  // Another user made the name first (a folder, a link): what is not ours
  // stays untouched, and the runs go to a folder nobody else can make.
  if (auto runtime = runtime_folder()) {
    const fs::path dir = *runtime / "quorle";
    if (claim_private_folder(dir, why) == Claim::Ours) return dir;
  }
  return fresh_base(tmp);
}

namespace {

// Every folder of this user's that a run of an earlier process may have used
// as its base, the one this process uses among them.
std::vector<fs::path> own_temp_bases() {
  std::vector<fs::path> out;
  const fs::path tmp = temp_dir();
  const fs::path named = tmp / ("quorle-" + std::to_string(::getuid()));
  if (is_private_folder(named)) out.push_back(named);
  if (auto runtime = runtime_folder(); runtime && is_private_folder(*runtime / "quorle"))
    out.push_back(*runtime / "quorle");
  for (auto& dir : fresh_bases(tmp)) out.push_back(std::move(dir));
  return out;
}

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kLockSuffix = ".lock";

std::string own_run_name() { return std::string(kRunPrefix) + std::to_string(::getpid()); }

// The run folders and locks this process made, written before they are
// published through the count, so a signal handler can read them without a
// lock of its own. Tests that move TMPDIR make more than one.
struct OwnRunPaths {
  char dir[PATH_MAX];
  char lock[PATH_MAX];
};
constexpr int kMaxOwnRuns = 8;
OwnRunPaths own_runs[kMaxOwnRuns];
std::atomic<int> own_run_count{0};

void record_own_run(const fs::path& dir, const fs::path& lock) {
  const int n = own_run_count.load(std::memory_order_relaxed);
  if (n >= kMaxOwnRuns || dir.native().size() >= PATH_MAX || lock.native().size() >= PATH_MAX) return;
  std::strcpy(own_runs[n].dir, dir.c_str());
  std::strcpy(own_runs[n].lock, lock.c_str());
  own_run_count.store(n + 1, std::memory_order_release);
}

// Files outside the run folders that the handler removes. Each slot is a
// sequence lock: odd while its path is written, so a handler that copied a
// path being changed (on another thread) sees the count move and skips it.
struct SignalRemoval {
  std::atomic<unsigned> sequence{0};
  std::atomic<bool> set{false};
  char path[PATH_MAX];
};
constexpr int kMaxSignalRemovals = 32;
SignalRemoval signal_removals[kMaxSignalRemovals];
std::atomic<bool> signal_removal_taken[kMaxSignalRemovals];

void remove_signal_removals() {
  for (auto& r : signal_removals) {
    const unsigned before = r.sequence.load(std::memory_order_acquire);
    if ((before & 1) || !r.set.load(std::memory_order_acquire)) continue;
    char copy[PATH_MAX];
    std::memcpy(copy, r.path, sizeof copy);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (r.sequence.load(std::memory_order_relaxed) != before) continue;
    copy[PATH_MAX - 1] = '\0';
    ::unlink(copy);
  }
}

// Removes `name` under the folder `parent` and, when it is a folder, all it
// holds, with system calls only: it runs in a signal handler. A few passes,
// as entries removed during a listing may hide others from it.
void remove_tree_at(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(alignof(struct dirent64)) char buf[4096];
  for (int pass = 0; pass < 4 && depth < 16; ++pass) {
    ::lseek(fd, 0, SEEK_SET);
    bool any = false;
    for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + off);
        off += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        remove_tree_at(fd, d->d_name, depth + 1);
        any = true;
      }
    }
    if (!any) break;
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_own_runs_and_die(int sig) {
  const int saved = errno;
  const int n = own_run_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    remove_tree_at(AT_FDCWD, own_runs[i].dir, 0);
    ::unlink(own_runs[i].lock);
  }
  remove_signal_removals();
  // The signal is blocked while its handler runs: it ends the process with
  // its default action as soon as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

// The lock files this process holds (one per base folder: tests move TMPDIR),
// and the mutex that guards the table. A forked child finds its parent's in it.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, int>& held_locks() {
  static std::map<fs::path, int> held;
  return held;
}

// Opens `lock` and takes it exclusively; -1 when someone holds it (or it
// cannot be opened).
int try_lock(const fs::path& lock, bool create) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<fs::path> private_temp_dir() {
  auto base = private_temp_base();
  if (!base) return fail(base.error());
  const fs::path dir = *base / own_run_name();
  const fs::path lock_path = *base / (own_run_name() + std::string(kLockSuffix));
  std::lock_guard lock(held_mutex());
  if (!held_locks().contains(lock_path)) {
    // The lock comes first: a folder whose lock nobody holds is a dead run's.
    int fd = -1;
    // A sweep that took a dead namesake's lock may unlink the file between our
    // open and our lock: then the lock we hold is on no file, so take it again.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      fd = try_lock(lock_path, true);
      struct stat held {
      }, named{};
      if (fd >= 0 &&
          (::fstat(fd, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0 || held.st_ino != named.st_ino)) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd < 0) return fail("无法锁定临时目录 " + dir.string());
    std::error_code ec;
    fs::remove_all(dir, ec);  // a dead process of the same id left it
    held_locks()[lock_path] = fd;
    record_own_run(dir, lock_path);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("无法创建临时目录 " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("临时目录不属于当前用户: " + dir.string());
  }
  return dir;
}

namespace {

// The leftovers of ended processes in one base folder.
int sweep_base(const fs::path& base) {
  const std::string own = own_run_name();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRunPrefix) || name.starts_with(own + ".") || name == own) continue;
    const std::string run = name.ends_with(kLockSuffix) ? name.substr(0, name.size() - kLockSuffix.size()) : name;
    const fs::path lock = base / (run + std::string(kLockSuffix));
    // A live run holds its lock; a folder without a lock file lost its run too.
    int fd = -1;
    if (fs::exists(fs::symlink_status(lock, ec))) {
      fd = try_lock(lock, false);
      if (fd < 0) continue;
    }
    std::error_code rm;
    if (fs::remove_all(base / run, rm) > 0) ++removed;
    fs::remove(lock, rm);
    if (fd >= 0) ::close(fd);
  }
  // Earlier versions left each run's prepared audio loose in the base folder;
  // one of them may still be running, so only what has lain for an hour goes.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("quorle_normalize_") || !name.ends_with(".wav")) continue;
    std::error_code rm;
    const auto written = fs::last_write_time(it->path(), rm);
    if (!rm && written < old && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace

int sweep_stale_temp_dirs() {
  int removed = 0;
  for (const fs::path& base : own_temp_bases()) removed += sweep_base(base);
  return removed;
}

void remove_own_temp_dir() {
  const std::string own_lock = own_run_name() + std::string(kLockSuffix);
  std::lock_guard lock(held_mutex());
  for (auto it = held_locks().begin(); it != held_locks().end();) {
    if (it->first.filename() != own_lock) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove_all(it->first.parent_path() / own_run_name(), ec);
    fs::remove(it->first, ec);
    ::close(it->second);
    it = held_locks().erase(it);
  }
}

void remove_own_temp_dir_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = remove_own_runs_and_die;
  sigemptyset(&sa.sa_mask);
  // One removal at a time: a second signal waits for the first to finish.
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal the caller's parent ignores (a run started with nohup or in the background) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

int remove_on_signals(const fs::path& path) {
  if (path.native().size() >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxSignalRemovals; ++i) {
    if (signal_removal_taken[i].exchange(true)) continue;
    SignalRemoval& r = signal_removals[i];
    r.sequence.fetch_add(1, std::memory_order_acq_rel);
    std::strcpy(r.path, path.c_str());
    r.set.store(true, std::memory_order_release);
    r.sequence.fetch_add(1, std::memory_order_release);
    return i;
  }
  return -1;
}

void forget_on_signals(int slot) {
  if (slot < 0 || slot >= kMaxSignalRemovals) return;
  SignalRemoval& r = signal_removals[slot];
  r.sequence.fetch_add(1, std::memory_order_acq_rel);
  r.set.store(false, std::memory_order_release);
  r.sequence.fetch_add(1, std::memory_order_release);
  signal_removal_taken[slot].store(false, std::memory_order_release);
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
