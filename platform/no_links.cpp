#include "platform/no_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

// The names of an absolute path below its root; nothing for a name that would
// step out of the folder it is looked up in.
std::optional<std::vector<std::string>> names_of(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    out.push_back(std::move(name));
  }
  return out;
}

// Closes `fd` without losing the errno of the call that failed before.
void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Enters `names[0..count)` from the root, each a real folder; the folder's
// descriptor (O_PATH) or -1.
int enter(const std::vector<std::string>& names, std::size_t count) {
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i < count; ++i) {
    int next = ::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close_keeping_errno(dir);
    dir = next;
  }
  return dir;
}

// Whether the link `link` (its lstat) in the folder `folder` is one the
// kernel's fs.protected_symlinks would not follow: in a sticky folder that
// anyone may write (/tmp), a link owned neither by us nor by the folder's
// owner was planted there by another user. Reading links ourselves bypasses
// the kernel's check, so it is made here.
bool is_planted_link(const fs::path& folder, const struct stat& link) {
  struct stat dir;
  if (::lstat(folder.c_str(), &dir) != 0) return true;
  const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
  return shared && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid;
}

// Whether a written path may go through the link `link` (its lstat) found in
// `folder`: ours, or, when it is not the last part, the folder owner's in a
// folder only that owner may write.
bool trusted_for_writing(const fs::path& folder, const struct stat& link, bool last) {
  if (link.st_uid == ::geteuid()) return true;
  if (last) return false;
  struct stat dir;
  return ::lstat(folder.c_str(), &dir) == 0 && link.st_uid == dir.st_uid && !(dir.st_mode & (S_IWGRP | S_IWOTH));
}

enum class Walk { Read, Write };

std::optional<fs::path> resolve(const fs::path& path, bool follow_last, Walk walk);

}  // namespace

int open_no_links(const fs::path& path, int flags, mode_t mode) {
  auto names = names_of(path);
  if (!names) {
    errno = EINVAL;
    return -1;
  }
  if (names->empty()) return ::open("/", flags | O_CLOEXEC, mode);
  int dir = enter(*names, names->size() - 1);
  if (dir < 0) return -1;
  int fd = ::openat(dir, names->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  close_keeping_errno(dir);
  if (fd >= 0 && (flags & O_PATH)) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

std::optional<fs::path> resolve_links(const fs::path& path, bool follow_last) {
  return resolve(path, follow_last, Walk::Read);
}

std::optional<fs::path> resolve_written_path(const fs::path& path) { return resolve(path, true, Walk::Write); }

std::string not_own_file_text(const fs::path& path) { return path.string() + ": " + std::string(kNotOwnFile); }

namespace {

std::optional<fs::path> resolve(const fs::path& path, bool follow_last, Walk walk) {
  if (!path.is_absolute()) return std::nullopt;
  // Part by part, as the kernel would walk it; a link (also one that leads
  // nowhere yet) is replaced by what it names. `done` never holds a link, so
  // ".." after one steps out of where it led.
  std::deque<std::string> todo;
  for (const auto& part : path.relative_path()) todo.push_back(part.string());
  fs::path done = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / name;
    struct stat st;
    if ((follow_last || !todo.empty()) && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) return std::nullopt;  // as the kernel's ELOOP
      if (walk == Walk::Write && !trusted_for_writing(done, st, todo.empty())) {
        if (!todo.empty()) return std::nullopt;
        done = next;  // the write replaces the link itself
        continue;
      }
      if (is_planted_link(done, st)) return std::nullopt;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      std::vector<std::string> parts;
      for (const auto& part : target.relative_path()) parts.push_back(part.string());
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) done = "/";
      continue;
    }
    done = next;
  }
  return done;
}

}  // namespace

std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute() || p.string().ends_with(" (deleted)")) return std::nullopt;
  return p;
}

FolderAndRest open_deepest_folder(const fs::path& path) {
  FolderAndRest out;
  auto names = names_of(path);
  if (!names) {
    errno = EINVAL;
    return out;
  }
  std::size_t reached = 0;
  // The last folder that could be entered, kept when the next one is missing.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (; dir >= 0 && reached < names->size(); ++reached) {
    int next = ::openat(dir, (*names)[reached].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno != ENOENT) {
        close_keeping_errno(dir);
        dir = -1;
      }
      break;
    }
    ::close(dir);
    dir = next;
  }
  out.dir = dir;
  if (dir >= 0) out.rest.assign(names->begin() + std::ptrdiff_t(reached), names->end());
  return out;
}

}  // namespace quorle::platform

namespace quorle::platform {

int remove_tree_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return errno;
    DIR* listing = ::fdopendir(sub);
    if (!listing) {
      const int e = errno;
      ::close(sub);
      return e;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int failed = 0;
    for (const auto& n : names)
      if (int e = remove_tree_at(::dirfd(listing), n); e && !failed) failed = e;
    ::closedir(listing);
    if (failed) return failed;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return errno == ENOENT ? 0 : errno;
    return 0;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return errno == ENOENT ? 0 : errno;
  return 0;
}

Result<std::string> read_file_no_links(const fs::path& real) {
  UniqueFd file(open_no_links(real, O_RDONLY));
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_descriptor(file.fd);
}

Result<void> write_file_no_links(const fs::path& real, const std::string& bytes, bool append) {
  const std::string name = real.filename().string();
  if (name.empty()) return fail(os_error_text(EISDIR));
  UniqueFd dir(open_no_links(real.parent_path(), O_PATH | O_DIRECTORY));
  if (dir.fd < 0) return fail(os_error_text(errno));
  // The earlier bytes an append continues, read from what was checked.
  std::string earlier;
  if (append) {
    UniqueFd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 && errno == ELOOP) return fail(std::string(kNotOwnFile));
    if (file.fd < 0 && errno != ENOENT) return fail(os_error_text(errno));
    if (file.fd >= 0) {
      if (::fstat(file.fd, &st) != 0) return fail(os_error_text(errno));
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(std::string(kNotOwnFile));
      auto bytes_before = read_descriptor(file.fd);
      if (!bytes_before) return fail(bytes_before.error());
      earlier = std::move(*bytes_before);
    }
  }
  auto staged = Stager::create_at(dir.fd, real);
  if (!staged) return fail(staged.error());
  if (auto w = write_all(staged->fd(), earlier); !w) return w;
  if (auto w = write_and_sync(staged->fd(), bytes); !w) return w;
  return staged->commit(FileMode::Keep);
}

int remove_no_links(const fs::path& real, bool recursive) {
  const std::string name = real.filename().string();
  if (name.empty()) return EBUSY;  // the root
  UniqueFd dir(open_no_links(real.parent_path(), O_PATH | O_DIRECTORY));
  if (dir.fd < 0) return recursive && errno == ENOENT ? 0 : errno;
  if (recursive) return remove_tree_at(dir.fd, name);
  if (::unlinkat(dir.fd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace quorle::platform
