#pragma once
// A note, in the app data folder, of each staged output while it exists. A
// program killed with SIGKILL cannot remove the file it staged beside a
// target; the next start of either program removes it by its note, and only
// when it still is the file noted and no live run holds it.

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

  // Notes the staged output `path`, the file open as `fd`, in place of what
  // this note named before. The note is whole or absent, and held (flock)
  // until it is dropped: a note nobody holds is a run's that is gone. False
  // with errno set when it cannot be written.
  bool note(const std::filesystem::path& path, int fd);
  // Makes the note cover `earlier` too, the file a commit is about to
  // exchange into the staged name: a run killed between that exchange and
  // the removal of the earlier file leaves it there, and the next start
  // removes whichever of the two it finds. False when there is no note or it
  // cannot be written.
  bool cover_also(const FileIdentity& earlier);
  // Removes the note: its file was renamed or removed.
  void drop();

 private:
  bool write(const std::filesystem::path& staged, std::vector<FileIdentity> ids);

  std::string path_;  // the note's own file
  int fd_ = -1;
  std::filesystem::path staged_;
  std::vector<FileIdentity> ids_;
};

// Removes the staged outputs that notes of runs that are gone name (see
// remove_noted_staged_output), and those notes. A live run's note and file
// stay, and so does a note whose file is still held. How many files went.
int sweep_noted_outputs();

}  // namespace quorle::platform
