#pragma once
// A note, in the app data folder, of each staged output while it exists. A
// program killed with SIGKILL cannot remove the file it staged beside a
// target; the next start of either program removes it by its note, by its
// identity (device, inode, birth) wherever in its folder it was renamed to,
// and only while no live run holds it (sweep_staged_leftovers' rule).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_lock.h"

namespace quorle::platform {

// The folder of the notes: <app data>/staged-outputs.
std::filesystem::path output_notes_dir();

class OutputNote {
 public:
  OutputNote() = default;
  OutputNote(const OutputNote&) = delete;
  OutputNote& operator=(const OutputNote&) = delete;
  OutputNote(OutputNote&& other) noexcept;
  OutputNote& operator=(OutputNote&& other) noexcept;
  ~OutputNote() { drop(); }

  // Notes the staged output `path`, the file open as `fd`, staged for
  // `target` in the same folder, in place of what this note named before.
  // The note is whole or absent, and held (flock) until it is dropped: a
  // note nobody holds is a run's that is gone. False with errno set when it
  // cannot be written.
  bool note(const std::filesystem::path& path, const std::string& target, int fd);
  // Makes the note cover `earlier` too, the user's file a commit is about
  // to move out of the target's name (`lone`: it had no other name): a run
  // killed before the earlier file is removed leaves it under a staged
  // name, and the next start removes it, or puts it back when the target's
  // name is free. False when there is no note or it cannot be written.
  bool cover_also(const FileIdentity& earlier, bool lone);
  // Removes the note: the commit is done, or its files are gone.
  void drop();
  // Lets go of the note, which stays for the next start's sweep: some of
  // its files are still there, under names someone keeps moving.
  void leave();

 private:
  bool write(const NotedRun& run);

  std::string path_;  // the note's own file
  int fd_ = -1;
  std::filesystem::path staged_;
  NotedRun run_;
};

// Sweeps, by sweep_staged_leftovers' rule, the folders that notes of runs
// that are gone name, and removes those notes. A live run's note and files
// stay, and so does a note whose file is still held. How many files went.
int sweep_noted_outputs();

}  // namespace quorle::platform
