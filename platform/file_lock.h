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

namespace quorle::platform {

class FileLock {
 public:
  // Waits until the lock on `target` is held, or until the process's bound
  // on lock waits has passed (see bound_lock_waits). Once held, temporary
  // files that a killed writer of `target` left beside it are removed: every
  // writer stages its temporary file under this lock, so none of them is in
  // use.
  explicit FileLock(const std::filesystem::path& target);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether the lock is held. When it is not, the caller must not write, and
  // fails with reason(): the wait passed its bound (timed_out()), the lock file
  // could not be made or opened ("无法打开锁文件 <lock file>: ...", also for
  // another user's file we may not read), or it was removed while we waited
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

// The reason a write of `target` fails when another program held its lock
// past the bound: it names the lock file, which a user can look up.
std::string lock_busy_reason(const std::filesystem::path& target);

// The lock file's name for a target file name: ".app.json.lock".
std::string lock_file_name(std::string_view target_name);

// The program's own temporary files beside a target have one name form,
// ".<target>.~quorle-XXXXXX" (six letters or digits), whichever writer made
// them: the mark is a token no person types, and the sweeps of killed
// writers' leftovers and the project folder checks know only this form. A
// sweep takes only such a file, only a regular one of this user, and only
// when nobody holds it (flock, fcntl or lockf).

// A fresh name of that form for `target` (as `target` names its folder).
// With an `extension` after the six characters (ffmpeg picks its container
// from it) it is a name of its own, which the sweep does not take. Nothing
// is created.
std::string replacement_temp_name(const std::filesystem::path& target, std::string_view extension = {});

// Creates such a file for `target` (a path relative to the folder `dir_fd`,
// or AT_FDCWD), new, with `mode`, without following a link; its path (as
// `target` names its folder) goes to `temp`. The descriptor, or -1 with errno
// set. The file is flock'ed through the descriptor: a writer keeps it open
// until its rename, and a temporary file nobody holds is a cut-off writer's.
// It is made with no permissions and given `mode` only once locked, so a file
// of mode 0 that nobody holds may be a writer between the two steps.
int create_replacement_temp(int dir_fd, const std::filesystem::path& target, std::string& temp,
                            std::string_view extension = {}, mode_t mode = 0600);

// Creates a new file in `dir` with `mode`, flock'ed through the descriptor it
// returns (-1 with errno set), under the first of `next_name`'s names that is
// free; its path goes to `path`. Where the file system allows it, the file is
// made without a name, locked, and only then given its name, so that nobody
// ever finds it unheld; elsewhere by its name. `naming` hears each name and
// the descriptor before the file may take it, and refuses it by answering
// false (with errno set).
int create_held_file(const std::filesystem::path& dir, mode_t mode, const std::function<std::string()>& next_name,
                     std::string& path, const std::function<bool(const std::string& name, int fd)>& naming);

// Creates the staged output of a program that writes `target` itself
// (ffmpeg, through the descriptor): a file of the form is_staged_output
// takes, made as create_held_file makes one. The caller keeps the descriptor
// open until its rename.
int create_staged_output(const std::filesystem::path& target, mode_t mode, std::string& temp,
                         const std::function<bool(const std::string& name, int fd)>& naming);

// Whether anyone holds the file open as `fd` with a lock: flock, or an fcntl
// or lockf lock of another open file. Leaves our own flock on it when free.
bool held_by_anyone(int fd);

// Removes from the folder `dir_fd` the temporary files that cut-off
// replacements of files with the extension of `target_name` left (an export
// killed half way): only names of the form above, only regular files of this
// user that nobody holds and that have not changed for a second (a writer
// between its create and its flock is never taken for a dead one).
void sweep_cut_off_temps(int dir_fd, std::string_view target_name);

// Whether `name` carries the mark of the program's own temporary names.
bool has_temp_mark(std::string_view name);

// Whether `name` is a temporary file that a replacement of `target_name`
// stages: readers and folder checks skip such files.
bool is_replacement_temp(std::string_view name, std::string_view target_name);

// Whether `name` is the staged output of a program that writes `target_name`
// itself (ffmpeg): ".<target>.~quorle-XXXXXX<the target's extension>".
bool is_staged_output(std::string_view name, std::string_view target_name);

// Removes beside `target` the staged outputs (of the form above) that cut-off
// writes of `target` left: only regular files of this user that nobody
// holds; one of mode 0 (a writer between its create and its lock) only once
// it has not changed for a second.
void sweep_cut_off_staged_outputs(const std::filesystem::path& target);

// Which file is meant: its device and inode, and its birth time (0 where the
// file system keeps none), since a new file may get a removed one's inode.
struct FileIdentity {
  unsigned long long dev = 0, ino = 0;
  long long born_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file open as `fd`; none when it cannot be had.
std::optional<FileIdentity> identity_of(int fd);

// Removes the staged output at `path` that a note names by its identity, when
// it still is that file, a regular one of this user with the mark, and nobody
// holds it. False when it is still held (and stays); true when it is gone,
// was removed or is not the noted file.
bool remove_noted_staged_output(const std::filesystem::path& path, const FileIdentity& noted);

// The files both programs rewrite; a writer of one of them takes its lock.
bool is_shared_file_name(std::string_view name);

}  // namespace quorle::platform
