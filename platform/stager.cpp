#include "platform/stager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/temp_files.h"

namespace quorle::platform {

namespace fs = std::filesystem;

mode_t kept_mode(const struct stat& earlier) {
  if (S_ISREG(earlier.st_mode) && earlier.st_uid == ::geteuid() && earlier.st_nlink == 1) return earlier.st_mode & 0777;
  return 0666 & ~process_umask();
}

Result<Stager> Stager::create(const fs::path& target, std::string_view extension) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(os_error_text(errno));
  return create_at(dir.fd, target, extension);
}

Result<Stager> Stager::create_at(int dir_fd, const fs::path& target, std::string_view extension) {
  Stager staged;
  staged.name_ = target.filename().string();
  if (staged.name_.empty() || staged.name_ == "." || staged.name_ == "..") return fail(os_error_text(EISDIR));
  staged.dir_ = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (staged.dir_ < 0) return fail(os_error_text(errno));
  const fs::path folder = target.parent_path();
  std::string temp;
  staged.fd_ = create_held_file(
      staged.dir_, 0600, [&] { return replacement_temp_name(fs::path(staged.name_), extension); }, temp,
      [&](const std::string& name, int held) {
        const fs::path shown = folder / name;
        const fs::path absolute = shown.is_absolute() ? shown : fs::absolute(shown);
        forget_on_signals(staged.slot_);
        staged.slot_ = remove_on_signals(absolute);
        // Without a note (a data folder we may not write) the next write of this target still sweeps it.
        (void)staged.note_.note(absolute, held);
        staged.temp_path_ = shown.string();
        return true;
      });
  if (staged.fd_ < 0) return fail(os_error_text(errno));
  staged.temp_name_ = std::move(temp);
  return staged;
}

bool Stager::names_ours(const std::string& name) const {
  struct stat held, named;
  return ::fstat(fd_, &held) == 0 && ::fstatat(dir_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Result<void> Stager::commit(FileMode mode) {
  const char* temp = temp_name_.c_str();
  const char* target = name_.c_str();
  // A few looks: the target may come or go between a look and the rename.
  for (int attempt = 0;; ++attempt) {
    struct stat old;
    const bool replacing = ::fstatat(dir_, target, &old, AT_SYMLINK_NOFOLLOW) == 0;
    // An exchange would put a folder where the file was meant to go.
    if (replacing && S_ISDIR(old.st_mode)) return fail(os_error_text(EISDIR));
    if (!names_ours(temp_name_)) return fail(std::string(kStagedNameSwapped) + temp_path_);
    const mode_t wanted = mode == FileMode::Private             ? 0600
                          : mode == FileMode::Keep && replacing ? kept_mode(old)
                                                                : 0666 & ~process_umask();
    (void)::fchmod(fd_, wanted);  // FAT keeps modes of its own; the file is 0600 until then
    if (replacing && S_ISREG(old.st_mode) && old.st_uid == ::geteuid())
      if (auto earlier = identity_of(dir_, target)) (void)note_.cover_also(*earlier);
    // Someone who may write the folder can still swap the staged name between
    // the look and the rename: what landed under the target's name is looked
    // at, and a stranger's entry goes back where it was.
    const unsigned how = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(dir_, temp, dir_, target, how) != 0) {
      const int e = errno;
      if ((e == EEXIST || e == ENOENT) && attempt < 3) continue;
      if (e != EINVAL) return fail(os_error_text(e));
      // A file system without either (some network ones): the look above is all there is.
      if (::renameat(dir_, temp, dir_, target) != 0) return fail(os_error_text(errno));
    } else if (!names_ours(name_)) {
      (void)::renameat2(dir_, target, dir_, temp, how);
      return fail(std::string(kStagedNameSwapped) + temp_path_);
    } else if (replacing) {
      // The earlier target, now under the staged name, unless someone swapped that too.
      struct stat left;
      if (::fstatat(dir_, temp, &left, AT_SYMLINK_NOFOLLOW) == 0 && left.st_dev == old.st_dev &&
          left.st_ino == old.st_ino)
        ::unlinkat(dir_, temp, 0);
    }
    break;
  }
  temp_name_.clear();
  forget_on_signals(std::exchange(slot_, -1));
  note_.drop();
  ::close(std::exchange(fd_, -1));
  return {};
}

Stager::Stager(Stager&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      note_(std::move(other.note_)) {}

Stager::~Stager() {
  // Only our own file: a name someone swapped leads to theirs.
  if (!temp_name_.empty() && names_ours(temp_name_)) ::unlinkat(dir_, temp_name_.c_str(), 0);
  forget_on_signals(slot_);
  note_.drop();
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace quorle::platform
