#include "platform/stager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "platform/temp_files.h"

namespace quorle::platform {

namespace fs = std::filesystem;

mode_t kept_mode(const struct stat& earlier) {
  const mode_t document = 0666 & ~process_umask();
  if (!S_ISREG(earlier.st_mode) || earlier.st_uid != ::geteuid()) return document;
  // A second name may be anyone's way to the file: never more than a new document's.
  const mode_t own = earlier.st_mode & 0777;
  return earlier.st_nlink == 1 ? own : own & document;
}

Result<Stager> Stager::create(const fs::path& target, std::string_view extension) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(os_error_text(errno));
  return create_at(dir.fd, target, extension);
}

Result<Stager> Stager::in_folder(int dir_fd, const fs::path& target) {
  Stager staged;
  staged.name_ = target.filename().string();
  if (staged.name_.empty() || staged.name_ == "." || staged.name_ == "..") return fail(os_error_text(EISDIR));
  staged.dir_ = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (staged.dir_ < 0) return fail(os_error_text(errno));
  // What cut-off writers left here goes first: every writer holds its staged file, so none of them is in use.
  (void)sweep_staged_leftovers(staged.dir_);
  return staged;
}

Result<Stager> Stager::create_at(int dir_fd, const fs::path& target, std::string_view extension) {
  auto made = in_folder(dir_fd, target);
  if (!made) return made;
  Stager& staged = *made;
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
        (void)staged.note_.note(absolute, staged.name_, held);
        staged.temp_path_ = shown.string();
        return true;
      });
  if (staged.fd_ < 0) return fail(os_error_text(errno));
  staged.temp_name_ = std::move(temp);
  return made;
}

Result<Stager> Stager::adopt_at(int dir_fd, int fd, const std::string& name, const fs::path& target) {
  auto made = in_folder(dir_fd, target);
  if (!made) return made;
  Stager& staged = *made;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name == staged.name_)
    return fail(os_error_text(EINVAL));
  const fs::path shown = target.parent_path() / name;
  staged.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat st;
  if (staged.fd_ < 0 || ::fstat(staged.fd_, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(not_own_file_text(shown));
  // Wherever the name leads now, the commit looks before it moves anything.
  staged.adopted_ = true;
  staged.temp_name_ = name;
  staged.temp_path_ = shown.string();
  // A kill -9 inside the commit leaves what the exchange moved for the next start to sweep. No removal on
  // signals: until the commit the file is the caller's to keep.
  (void)staged.note_.note(shown.is_absolute() ? shown : fs::absolute(shown), staged.name_, staged.fd_);
  return made;
}

bool Stager::names_ours(const std::string& name) const {
  struct stat held, named;
  return ::fstat(fd_, &held) == 0 && ::fstatat(dir_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

namespace {

// How often a commit brings our file in again while someone keeps swapping names.
constexpr int kSettleRounds = 8;

std::string self_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<void> Stager::commit(FileMode mode) {
  // A few looks: the target may come or go between a look and the rename.
  for (int attempt = 0;; ++attempt) {
    struct stat old;
    const bool replacing = ::fstatat(dir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // An exchange would put a folder where the file was meant to go.
    if (replacing && S_ISDIR(old.st_mode)) return fail(os_error_text(EISDIR));
    if (!names_ours(temp_name_)) return fail(std::string(kStagedNameSwapped) + temp_path_);
    const mode_t wanted = mode == FileMode::Private             ? 0600
                          : mode == FileMode::Keep && replacing ? kept_mode(old)
                                                                : 0666 & ~process_umask();
    (void)::fchmod(fd_, wanted);  // FAT keeps modes of its own; the file is 0600 until then
    earlier_.reset();
    replaced_.reset();
    if (auto id = replacing ? identity_of(dir_, name_.c_str()) : std::nullopt; id && id->ino == old.st_ino) {
      replaced_ = id;
      if (S_ISREG(old.st_mode) && old.st_uid == ::geteuid()) {
        earlier_ = id;
        earlier_lone_ = old.st_nlink == 1;
        earlier_names_ = old.st_nlink;
        // Held, to count its names at the end: a listing may miss one someone keeps moving.
        if (earlier_fd_ >= 0) ::close(earlier_fd_);
        earlier_fd_ = ::openat(dir_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (identity_of(earlier_fd_) != id) ::close(std::exchange(earlier_fd_, -1));
        (void)note_.cover_also(*id, earlier_lone_);
      }
    }
    const int e = move_in(temp_name_, replacing);
    if (e == 0) break;
    if ((e == EEXIST || e == ENOENT) && attempt < 3) continue;
    return fail(os_error_text(e));
  }
  return settle();
}

int Stager::move_in(const std::string& from, bool replacing) {
  const char* target = name_.c_str();
  if (!no_flags_) {
    if (::renameat2(dir_, from.c_str(), dir_, target, replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    no_flags_ = true;  // a file system without them (some network ones)
  }
  if (!replacing) {
    // The file we hold, not a name someone could swap, and over nothing.
    if (::linkat(AT_FDCWD, self_path(fd_).c_str(), dir_, target, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // no hard links here: a plain rename, looked at afterwards
  } else if (earlier_ && keep_.empty()) {
    // The user's earlier file keeps a hidden name of ours until what landed is looked at.
    for (int attempt = 0; attempt < 100 && keep_.empty(); ++attempt) {
      const std::string keep = replacement_temp_name(fs::path(name_));
      if (::linkat(dir_, target, dir_, keep.c_str(), 0) != 0) {
        if (errno == EEXIST) continue;
        break;  // no hard links here either: the rename below replaces it, and what landed is still looked at
      }
      if (identity_of(dir_, keep.c_str()) != earlier_) {
        ::unlinkat(dir_, keep.c_str(), 0);  // the target changed meanwhile: look again
        return ENOENT;
      }
      keep_ = keep;
    }
  }
  return ::renameat(dir_, from.c_str(), dir_, target) == 0 ? 0 : errno;
}

void Stager::move_aside() {
  const auto there = identity_of(dir_, name_.c_str());
  if (!there) return;
  const std::string aside = replacement_temp_name(fs::path(name_));
  if (::renameat(dir_, name_.c_str(), dir_, aside.c_str()) != 0) return;
  // The user's earlier file waits there; a stranger's entry at the user's target goes.
  if (identity_of(dir_, aside.c_str()) == there && there != earlier_) ::unlinkat(dir_, aside.c_str(), 0);
}

bool Stager::remove_all_other_names(const FileIdentity& id, bool marked_only) {
  // A name renamed during the listing may be missed: until a listing finds none.
  for (int pass = 0; pass < 4; ++pass) {
    bool found = false;
    for (const std::string& name : names_of(dir_, id))
      if (name != name_ && (!marked_only || is_staged_name(name))) {
        found = true;
        if (identity_of(dir_, name.c_str()) == id) ::unlinkat(dir_, name.c_str(), 0);
      }
    if (!found) return true;
  }
  // Someone keeps moving it: the note stays for the next start's sweep.
  leftovers_ = true;
  return false;
}

Result<void> Stager::settle() {
  const auto ours = identity_of(fd_);
  const char* target = name_.c_str();
  for (int round = 0; round < kSettleRounds && ours; ++round) {
    if (names_ours(name_)) {
      // Done: no other name of ours or of the earlier file stays.
      const std::string temp = std::exchange(temp_name_, {});
      forget_on_signals(std::exchange(slot_, -1));
      struct stat held;
      if (::fstat(fd_, &held) == 0 && held.st_nlink > 1) remove_all_other_names(*ours, false);
      // What the target was, where the exchange put it, unless someone moved it on.
      bool gone = false;
      if (round == 0 && keep_.empty() && replaced_ && identity_of(dir_, temp.c_str()) == replaced_)
        gone = ::unlinkat(dir_, temp.c_str(), 0) == 0;
      if (earlier_ && !gone) remove_all_other_names(*earlier_, !earlier_lone_);
      // The target's name no longer leads to it: one name fewer than it had, or the note stays.
      if (earlier_ && earlier_fd_ >= 0 && (::fstat(earlier_fd_, &held) != 0 || held.st_nlink + 1 > earlier_names_))
        leftovers_ = true;
      if (::fstat(fd_, &held) != 0 || held.st_nlink > 1) leftovers_ = true;
      keep_.clear();
      if (leftovers_) note_.leave();
      note_.drop();
      ::close(std::exchange(fd_, -1));
      return {};
    }
    // A stranger's entry landed: it moves aside, and our file comes in by the
    // one way no name can be swapped in, a link to the file we hold, which
    // replaces nothing.
    // Someone removed every name of our file (renamed something over it): it cannot come back.
    struct stat held;
    if (::fstat(fd_, &held) != 0 || held.st_nlink == 0) break;
    move_aside();
    if (::linkat(AT_FDCWD, self_path(fd_).c_str(), dir_, target, AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST) {
      if (errno == ENOENT) break;
      // Without /proc or hard links: wherever in the folder our file now is.
      const auto names = names_of(dir_, *ours);
      if (names.empty() || move_in(names.front(), false) != 0) break;
    }
  }
  // Ours would not stay: the user's earlier file goes back, and the answer says where things are.
  const fs::path folder = fs::path(temp_path_).parent_path();
  if (earlier_) {
    for (int round = 0; round < kSettleRounds && identity_of(dir_, target) != earlier_; ++round) {
      // Where the commit put it first, before a look through the folder: a neighbour may be moving it on.
      std::vector<std::string> names;
      for (const std::string& known : {temp_name_, keep_})
        if (!known.empty() && identity_of(dir_, known.c_str()) == earlier_) names.push_back(known);
      if (names.empty())
        for (auto& name : names_of(dir_, *earlier_))
          if (name != name_) names.push_back(std::move(name));
      if (names.empty()) break;
      move_aside();
      if (::renameat2(dir_, names.front().c_str(), dir_, target, RENAME_NOREPLACE) != 0 && errno == EINVAL &&
          ::linkat(dir_, names.front().c_str(), dir_, target, 0) == 0)
        ::unlinkat(dir_, names.front().c_str(), 0);
    }
    if (identity_of(dir_, target) == earlier_) {
      remove_all_other_names(*earlier_, true);
      struct stat held;
      if (earlier_fd_ >= 0 && (::fstat(earlier_fd_, &held) != 0 || held.st_nlink > earlier_names_)) leftovers_ = true;
      keep_.clear();
      return fail(std::string(kStagedNameSwapped) + temp_path_);
    }
    for (const auto& name : names_of(dir_, *earlier_)) {
      keep_.clear();  // the user's only copy: it stays where it is, and they are told
      return fail(std::string(kTargetTaken) + (folder / name_).string() + "；原来的文件现在位于 " +
                  (folder / name).string());
    }
  } else if (!replaced_) {
    // There was no target: a stranger's entry at its name goes, and then nothing changed.
    struct stat st;
    if (!names_ours(name_)) move_aside();
    if (::fstatat(dir_, target, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return fail(std::string(kStagedNameSwapped) + temp_path_);
  }
  return fail(std::string(kTargetTaken) + (folder / name_).string());
}

Stager::Stager(Stager&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      note_(std::move(other.note_)),
      earlier_(other.earlier_),
      earlier_lone_(other.earlier_lone_),
      replaced_(other.replaced_),
      no_flags_(other.no_flags_),
      keep_(std::exchange(other.keep_, {})),
      leftovers_(other.leftovers_),
      earlier_fd_(std::exchange(other.earlier_fd_, -1)),
      earlier_names_(other.earlier_names_),
      adopted_(other.adopted_) {}

Stager::~Stager() {
  // Only our own file, under whatever names it has here: a name someone swapped leads to theirs. The
  // caller's own file stays at its name, and goes only from one someone else moved it to.
  if (!temp_name_.empty() && fd_ >= 0 && !(adopted_ && names_ours(temp_name_))) {
    if (names_ours(temp_name_)) ::unlinkat(dir_, temp_name_.c_str(), 0);
    struct stat held;
    if (auto ours = identity_of(fd_); ours && ::fstat(fd_, &held) == 0 && held.st_nlink > 0)
      remove_all_other_names(*ours, false);
    if (::fstat(fd_, &held) != 0 || held.st_nlink > 0) leftovers_ = true;
  }
  // The earlier file's hidden second name, once it is back at the target.
  if (!keep_.empty() && earlier_ && identity_of(dir_, name_.c_str()) == earlier_ &&
      identity_of(dir_, keep_.c_str()) == earlier_)
    ::unlinkat(dir_, keep_.c_str(), 0);
  forget_on_signals(slot_);
  if (leftovers_) note_.leave();
  note_.drop();
  if (fd_ >= 0) ::close(fd_);
  if (earlier_fd_ >= 0) ::close(earlier_fd_);
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace quorle::platform
