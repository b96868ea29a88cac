#pragma once
// Temporary files of the user's media (normalised audio, chunks): they live in a
// folder only this user can enter, and each is created exclusively, so no other
// user can read them or plant a link where we are about to write.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::platform {

// <system temp folder>/quorle-<uid>, created 0700 when missing. The system temp
// folder is $TMPDIR when it is an absolute path, else /tmp. When another user
// made that name first (a folder, a link), it is left alone and the base is
// <$XDG_RUNTIME_DIR>/quorle where the system gives this user a runtime folder
// (ours, 0700, no link), else a folder of this user's named
// quorle-<uid>-XXXXXX in the system temp folder (the first there, or a new
// one): no other user can block the runs. Caches that outlive a process live
// here.
Result<std::filesystem::path> private_temp_base();
// The same with `system_temp` in place of the system temp folder (a folder
// of ASCII names for programs that cannot open others).
Result<std::filesystem::path> private_temp_base(const std::filesystem::path& system_temp);

// This process's own folder in it, run-<pid>, for the files of its runs. The
// process holds run-<pid>.lock beside it for as long as it lives, so a later
// start knows a folder whose lock is free for the leftovers of a process that
// ended without cleaning up (killed, or its window closed mid-run).
Result<std::filesystem::path> private_temp_dir();

// Removes the run folders of processes that are gone (and the prepared audio
// earlier versions left loose in the base folder, after an hour), in every
// base folder of this user's that a process may have used. Folders of live
// processes stay. Returns how many were removed.
int sweep_stale_temp_dirs();

// Removes this process's own run folder and lock, at its orderly end.
void remove_own_temp_dir();

// From now on SIGINT and SIGTERM first remove this process's run folder (and
// what is in it) and its lock, then end the process as the signal would have
// (so a shell sees 130 and 143, and a script's loop stops on Ctrl+C). Without
// this the normalised audio of a stopped run would lie there until the next
// start's sweep.
void remove_own_temp_dir_on_signals();

// A file this process writes outside its run folder (an output ffmpeg writes
// under a temporary name) that SIGINT and SIGTERM remove with the run folder.
// Gives the slot to pass to forget_on_signals once the file is renamed or
// removed; -1 when every slot is taken (the next write's sweep then takes it).
int remove_on_signals(const std::filesystem::path& path);
void forget_on_signals(int slot);

// "<seconds since 1970>_<pid>_<counter>": never the same twice in one process,
// and two processes differ by their ids, so names built on it do not collide.
std::string unique_stamp();

// Creates the file `path` (mode 0600) and opens it for writing; fails when
// anything, even a dangling link, is already there. Returns the descriptor.
Result<int> create_exclusive(const std::filesystem::path& path);

// The temporary files of one run, removed when it goes out of scope, so that
// every way out of the run (failure, cancel, success) leaves none behind.
class TempFiles {
 public:
  // `on_removed` runs after a removal that had files to remove.
  explicit TempFiles(std::function<void()> on_removed = {}) : on_removed_(std::move(on_removed)) {}
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() { remove_all(); }

  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  // Removes them now, for a run that is done with them before it ends.
  void remove_all();
  // Lets them stay: they turned out to be the run's result.
  void keep() { paths_.clear(); }

 private:
  std::vector<std::filesystem::path> paths_;
  std::function<void()> on_removed_;
};

}  // namespace quorle::platform
