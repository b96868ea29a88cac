#pragma once
// Every file the programs write under a name the user chose, or one of their
// own files (settings, projects, the window's state), is written whole under
// a temporary name beside its target and takes the target's name in one
// commit, whoever writes the bytes (we or ffmpeg through our descriptor).
// A file that must outlive a run (a model download's part file, resumed
// later) is made by its writer and takes the target's name by the same
// commit (adopt_at).
//
// The staged file is ".<target>.~quorle-XXXXXX<extension>", made new with
// mode 0600 and held (flock) until the commit, so a sweep never takes it for
// a cut-off writer's; SIGINT and SIGTERM remove it, and a note in the app
// data folder lets the next start remove it after a SIGKILL, wherever in its
// folder it was renamed to. Another user who may write the folder can
// rename or exchange the staged entry and put a link or a pipe in its
// place, or plant one at the target. The commit moves the staged name in
// and then looks at what landed: it answers success only when the target is
// our own held file, and otherwise brings the user's earlier file back. It
// takes no mode through a link and widens none. On a file system without
// renameat2's flags (some network ones) a new target is a link to the file
// we hold, which never replaces anything, and a replaced one is kept under a
// hidden name of ours until what landed is checked.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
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

// Why a commit refused: the staged name no longer led to the staged file,
// and the target is as it was (followed by the staged file's path).
inline constexpr std::string_view kStagedNameSwapped = "输出的临时文件已被替换或移走，目标文件未改动: ";
// Why a commit failed when someone kept swapping names and the target could
// not be made ours again (followed by the target's path, and where the
// user's earlier file is, if it is not there).
inline constexpr std::string_view kTargetTaken = "输出的临时文件已被替换或移走，目标文件已被另一个用户的文件占据: ";

// The mode to keep from the earlier target (its lstat): only that of a
// regular file of this user, without set-id and sticky bits; one with a
// second name keeps at most that of a new document, and never more than its
// own. A link, a pipe or another user's file gives the mode of a new
// document instead.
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
  // Commits, for `target` in the folder open as `dir_fd`, a file the caller
  // made there and holds as `fd` under `name` (a download's part file, kept
  // across runs): the user's own regular file, opened without following a
  // link. From here on it is noted like a staged file (a kill -9 before the
  // commit is done leaves it to the next start's sweep) and committed like
  // one; when the commit refuses or is never made it stays the caller's at
  // its own name, and goes only from a name someone else moved it to.
  static Result<Stager> adopt_at(int dir_fd, int fd, const std::string& name, const std::filesystem::path& target);

  // The staged file, open for reading and writing.
  int fd() const { return fd_; }
  // Its path beside the target (for what the user is told).
  const std::string& path() const { return temp_path_; }

  // Gives the staged file the mode `mode` asks for and puts it under the
  // target's name: by exchanging the two names when the target exists (a
  // folder is refused), else by a rename that replaces nothing; without
  // those flags as the header says. Then looks at the target: success only
  // when it is the file we hold. When a stranger's entry landed instead,
  // the user's earlier file is brought back (or ours brought in, if a
  // neighbour's own swapping put it within reach), and the answer says
  // which: kStagedNameSwapped when the target is as it was, kTargetTaken
  // when neither could be made to stay. The earlier target, and every other
  // name of our file, is removed once the commit is done.
  Result<void> commit(FileMode mode);

  Stager(Stager&& other) noexcept;
  Stager& operator=(Stager&&) = delete;
  // Removes the staged file unless it was committed, and only while its name
  // still leads to it.
  ~Stager();

 private:
  Stager() = default;
  // The folder and the target's name, checked; the same for both entries.
  static Result<Stager> in_folder(int dir_fd, const std::filesystem::path& target);
  // Whether `name` in the folder is the file we hold, and a regular one.
  bool names_ours(const std::string& name) const;
  // Moves `from` to the target's name: 0, or the errno.
  int move_in(const std::string& from, bool replacing);
  // After the move: makes sure the target is ours, or the earlier file again.
  Result<void> settle();
  // Moves what is at the target to a hidden name, and removes it there
  // unless it is the user's earlier file.
  void move_aside();
  // Removes the names of `id` in the folder but the target's, all of them or
  // (`marked_only`) those of the staged form.
  // False (and the note is left for the next start) when some stayed.
  bool remove_all_other_names(const FileIdentity& id, bool marked_only);

  int dir_ = -1;
  std::string name_;       // the target's, in dir_
  std::string temp_name_;  // in dir_; empty once committed or moved from
  std::string temp_path_;
  int fd_ = -1;    // held open, and so locked, until the rename
  int slot_ = -1;  // of the removal on signals
  OutputNote note_;
  // The user's own file at the target when the commit began, and whether it
  // had no other name.
  std::optional<FileIdentity> earlier_;
  bool earlier_lone_ = false;
  std::optional<FileIdentity> replaced_;  // whatever the target was, ours or not
  bool no_flags_ = false;  // renameat2 refused its flags: a plain rename, checked
  std::string keep_;       // the earlier file's hidden second name, without flags
  bool leftovers_ = false;  // names of ours stayed that we could not remove
  int earlier_fd_ = -1;     // the earlier file, O_PATH, and how many names it had
  nlink_t earlier_names_ = 0;
  bool adopted_ = false;  // the caller's file: removed from no name but those someone else moved it to
};

}  // namespace quorle::platform
