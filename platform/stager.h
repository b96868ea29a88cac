#pragma once
// Every file the programs write under a name the user chose, or one of their
// own files (settings, projects, the window's state), is written whole under
// a temporary name beside its target and takes the target's name in one
// commit, whoever writes the bytes (we or ffmpeg through our descriptor).
//
// The staged file is ".<target>.~quorle-XXXXXX<extension>", made new with
// mode 0600 and held (flock) until the rename, so a sweep never takes it for
// a cut-off writer's; SIGINT and SIGTERM remove it, and a note in the app
// data folder lets the next start remove it after a SIGKILL. Another user who
// may write the folder can rename the staged entry away and put a link or a
// pipe in its place, or plant one at the target: the commit renames only our
// own regular file, never replaces a name it has not looked at, checks what
// landed, and takes no mode through a link.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/output_notes.h"
#include "records/result.h"

namespace quorle::platform {

// Which permissions a committed file gets.
enum class FileMode {
  Private,   // 0600: settings that hold the user's key and token
  Document,  // 0666 less the umask: the user's own documents
  Keep,      // the replaced file's own (see kept_mode); a new file as Document
};

// Why a commit refused: the staged name no longer leads to the staged file.
inline constexpr std::string_view kStagedNameSwapped = "输出的临时文件已被替换或移走，目标文件未改动: ";

// The mode to keep from the earlier target (its lstat): only that of a
// regular file of this user with no other name, without set-id and sticky
// bits. A link, a pipe, another user's file or a hard link someone planted
// gives the mode of a new document instead.
mode_t kept_mode(const struct stat& earlier);

class Stager {
 public:
  // Stages a file for `target`, in its folder as named. `extension` ends the
  // staged name (ffmpeg picks its container from it).
  static Result<Stager> create(const std::filesystem::path& target, std::string_view extension = {});
  // The same in the folder open as `dir_fd` (O_PATH will do; it is not
  // taken), whose path `target`'s parent is, for a folder reached without
  // following links.
  static Result<Stager> create_at(int dir_fd, const std::filesystem::path& target, std::string_view extension = {});

  // The staged file, open for reading and writing.
  int fd() const { return fd_; }
  // Its path beside the target (for what the user is told).
  const std::string& path() const { return temp_path_; }
  // Leaves its removal after a SIGKILL to the caller's own mark of it: the
  // note goes.
  void forget_note() { note_.drop(); }

  // Gives the staged file the mode `mode` asks for and puts it under the
  // target's name: by exchanging the two names when the target exists (a
  // folder is refused), else by a rename that replaces nothing. Fails, with
  // the target as it was, when the staged name no longer is this regular
  // file or a stranger's entry took its place in the meantime (which is put
  // back). The earlier target, then under the staged name, is removed.
  Result<void> commit(FileMode mode);

  Stager(Stager&& other) noexcept;
  Stager& operator=(Stager&&) = delete;
  // Removes the staged file unless it was committed, and only while its name
  // still leads to it.
  ~Stager();

 private:
  Stager() = default;
  // Whether `name` in the folder is the file we hold, and a regular one.
  bool names_ours(const std::string& name) const;

  int dir_ = -1;
  std::string name_;       // the target's, in dir_
  std::string temp_name_;  // in dir_; empty once committed or moved from
  std::string temp_path_;
  int fd_ = -1;    // held open, and so locked, until the rename
  int slot_ = -1;  // of the removal on signals
  OutputNote note_;
};

}  // namespace quorle::platform
