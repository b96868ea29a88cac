#pragma once
// The lock every read-modify-write of a file that quorle and quorle-cli share
// (app.json, store.json, hot_words.json, project.json, cli_result.json) holds
// from its read to the rename of the new file.
//
// The lock is an flock on a lock file beside the target (".<name>.lock"), not
// on the target itself: the target is replaced by a rename, and a lock on the
// old inode would not stop a writer that opens the new one. flock locks belong
// to the open file, so two threads of one process exclude each other as well
// as two processes. A lock file is removed only with its project, under its
// lock; a writer that then gets the removed file's lock finds it gone and
// writes nothing.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::platform {

class FileLock {
 public:
  // Waits until the lock on `target` is held, or until the process's bound
  // on lock waits has passed (see bound_lock_waits).
  explicit FileLock(const std::filesystem::path& target);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether the lock is held. When it is not, the caller must not write, and
  // fails with reason(): the wait passed its bound (timed_out()), the lock file
  // could not be made or opened ("无法打开锁文件 <lock file>: <the first
  // cause>", also for another user's file we may not read), or it was removed while we waited
  // ("锁文件已被删除: <lock file>", a deleted project's).
  bool held() const { return fd_ >= 0; }
  bool timed_out() const { return timed_out_; }
  std::string reason() const;

 private:
  int fd_ = -1;
  bool timed_out_ = false;
  std::string failure_;
};

// How long this process waits for a lock that another process holds: a lock
// nobody gives back (a stopped program, another user's file held for good)
// ends the write with a reason, never a hang of the window's save or a
// console run. By default kLockWaitBound, as every writer holds its lock
// only from its read to its rename; `waiting` hears once per lock whose wait
// lasts past half a second.
inline constexpr std::chrono::milliseconds kLockWaitBound{10'000};
struct LockWait {
  std::chrono::milliseconds bound = kLockWaitBound;
  std::function<void(const std::filesystem::path& target)> waiting;
};
void bound_lock_waits(LockWait wait);

// The reason a write of `target` fails when its lock was held past the
// bound: it names the lock file, which a user can look up, and the user
// whose program holds it (or who owns the lock file) when that is not us.
std::string lock_busy_reason(const std::filesystem::path& target);

// The lock file's name for a target file name: ".app.json.lock".
std::string lock_file_name(std::string_view target_name);

// The program's own temporary files beside a target have one name form,
// ".<target>.~quorle-XXXXXX" (six letters or digits, then nothing or the
// target's extension), whichever writer made them: the mark is a token no
// person types, and the sweep of killed writers' leftovers by name and the
// project folder checks know only this form. The sweep takes only such a
// file, only a regular one of this user, and only when nobody holds it
// (flock, fcntl or lockf); the notes' sweep finds a run's files by identity.

// A fresh name of that form for `target` (as `target` names its folder).
// With an `extension` after the six characters (ffmpeg picks its container
// from it; the sweep takes only the target's own extension there). Nothing
// is created.
std::string replacement_temp_name(const std::filesystem::path& target, std::string_view extension = {});

// Creates a new file in `dir` with `mode`, flock'ed through the descriptor it
// returns (-1 with errno set), under the first of `next_name`'s names that is
// free; its path goes to `path`. Where the file system allows it, the file is
// made without a name, locked, and only then given its name, so that nobody
// ever finds it unheld; elsewhere by its name, with mode 0 until it is
// locked. `naming` hears each name and the descriptor before the file may
// take it, and refuses it by answering false (with errno set).
int create_held_file(const std::filesystem::path& dir, mode_t mode, const std::function<std::string()>& next_name,
                     std::string& path, const std::function<bool(const std::string& name, int fd)>& naming);
// The same in the folder open as `dir_fd` (O_PATH will do), for names relative to it.
int create_held_file(int dir_fd, mode_t mode, const std::function<std::string()>& next_name, std::string& path,
                     const std::function<bool(const std::string& name, int fd)>& naming);

// Whether anyone holds the file open as `fd` with a lock: flock, or an fcntl
// or lockf lock of another open file. Leaves our own flock on it when free.
bool held_by_anyone(int fd);

// Whether `name` is a temporary file that a replacement of `target_name`
// stages: readers and folder checks skip such files.
bool is_replacement_temp(std::string_view name, std::string_view target_name);

// Whether `name` is of the staged form for some target:
// ".<target>.~quorle-XXXXXX", then nothing or the target's extension.
bool is_staged_name(std::string_view name);

// Which file is meant: its device and inode, and its birth time (0 where the
// file system keeps none), since a new file may get a removed one's inode.
struct FileIdentity {
  unsigned long long dev = 0, ino = 0;
  long long born_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file open as `fd`; none when it cannot be had.
std::optional<FileIdentity> identity_of(int fd);
// The identity of `name` in the folder `dir_fd`, not following a link.
std::optional<FileIdentity> identity_of(int dir_fd, const char* name);

// The staged files of one run, as its note names them.
struct NotedRun {
  std::string target;   // the name it staged for, which no sweep touches
  FileIdentity staged;  // its staged file: a leftover under any other name
  // The earlier target, which a commit's exchange puts under the staged
  // name: put back when the target is gone, else a leftover under a name of
  // the staged form, or under any other name when it had only one.
  std::optional<FileIdentity> earlier;
  bool earlier_lone = false;
};

// The one sweep of what cut-off writers leave. It removes from the folder
// `dir_fd` each regular file of this user that nobody holds (flock, fcntl or
// lockf) and that is either under a name of the staged form or, with
// `noted`, one of that run's files (see NotedRun); a file of mode 0 only
// once it has not changed for two seconds (a writer by name between its
// create and its lock). Every writer holds its staged file until its
// commit, so a file nobody holds is a cut-off writer's. How many went;
// `held` hears whether a noted file was still held (a killed program's
// ffmpeg on its way out), for a later sweep.
int sweep_staged_leftovers(int dir_fd, const NotedRun* noted = nullptr, bool* held = nullptr);

// The names in the folder `dir_fd` that lead to the file `id` (not through a link).
std::vector<std::string> names_of(int dir_fd, const FileIdentity& id);

// The files both programs rewrite; a writer of one of them takes its lock.
bool is_shared_file_name(std::string_view name);

}  // namespace quorle::platform
