/*
 * Reads whole files into strings and replaces files through a staged copy. The path-based readers
 * open a descriptor and pass it to a shared read loop, and the bounded ones check type and size on
 * that open descriptor, so the file checked is the file read. Writing runs in a fixed order:
 * stage, write, sync, then commit. Failures come back as a Result with a text, never as partial
 * bytes.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace quorle::platform {

namespace fs = std::filesystem;

UniqueFd::~UniqueFd() {
  // A failed open leaves -1 here, so callers may wrap the result before checking it.
  if (fd >= 0) ::close(fd);
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_descriptor(file.fd);
}

// Reads from the descriptor's current offset, without a size bound, and leaves closing to the
// caller.
Result<std::string> read_descriptor(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Opens `path` for reading without waiting on a pipe, through links only of
// this user's (a link's target is read from the link we looked at, so a
// name swapped meanwhile leads nowhere else), to a file of this user's.
Result<int> open_own(const fs::path& path) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const auto not_ours = [&](uid_t owner, const char* what) {
    return fail("拒绝读取 " + path.string() + ": " + what + "属于另一个用户（uid " + std::to_string(owner) +
                "），不是本用户的文件");
  };
  fs::path at = path;
  // Eight opens allow at most seven links before the file; a longer chain or a cycle ends in
  // ELOOP.
  for (int depth = 0; depth < 8; ++depth) {
    // O_NOFOLLOW makes a link as the last component fail with ELOOP, which leads to the link
    // handling below.
    const int fd = ::open(at.c_str(), kFlags | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid != ::geteuid())) {
        const int e = errno;
        ::close(fd);
        if (S_ISREG(st.st_mode)) return not_ours(st.st_uid, "它");
        return fail(os_error_text(e));
      }
      // Only a regular file's owner is checked here; a directory or pipe is passed on and
      // read_own_descriptor refuses it by type.
      return fd;
    }
    if (errno != ELOOP) return fail(os_error_text(errno));
    // O_PATH with O_NOFOLLOW opens the link itself, so its owner and its target are read from the
    // same object.
    UniqueFd link(::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (link.fd < 0 || ::fstat(link.fd, &st) != 0) return fail(os_error_text(errno));
    if (!S_ISLNK(st.st_mode)) return fail(os_error_text(ELOOP));
    if (st.st_uid != ::geteuid()) return not_ours(st.st_uid, "它是一个符号链接，");
    char to[4096];
    const ssize_t n = ::readlinkat(link.fd, "", to, sizeof to);
    // readlinkat cuts a long target silently and adds no terminator, so a completely filled buffer
    // counts as too long.
    if (n <= 0 || std::size_t(n) >= sizeof to) return fail(os_error_text(n < 0 ? errno : ENAMETOOLONG));
    const fs::path next(std::string(to, std::size_t(n)));
    // A relative target starts from the link's folder: /a/b pointing to c gives /a/c.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(os_error_text(ELOOP));
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_own_descriptor(file.fd, limit);
}

Result<std::string> read_own_file(const fs::path& path, std::size_t limit) {
  auto fd = open_own(path);
  if (!fd) return fail(fd.error());
  UniqueFd file(*fd);
  return read_own_descriptor(file.fd, limit);
}

Result<std::string> read_own_descriptor(int fd, std::size_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("不是普通文件");
  const auto too_large = [&] { return fail("文件大于 " + std::to_string(limit) + " 字节"); };
  if (std::uint64_t(st.st_size) > limit) return too_large();
  std::string out;
  char buf[65536];
  for (;;) {  // a file still growing is cut off at its bound, not read on
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return out;
    // The size may have grown since fstat, so the bound is checked again before appending; exactly
    // `limit` bytes still pass.
    if (out.size() + std::size_t(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

mode_t process_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    unsigned value = 022;
    const char* first = line.c_str() + 6;
    while (*first == ' ' || *first == '\t') ++first;
    // The mask is octal: "0022" gives 18 decimal. If no digits parse, value keeps its 022 default.
    std::from_chars(first, line.c_str() + line.size(), value, 8);
    return static_cast<mode_t>(value);
  }
  return 022;
}

Result<void> write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A write may take fewer bytes than asked: after 4 of 10, the next starts at offset 4 with 6
    // left.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_and_sync(int fd, const std::string& bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<StagedFile> StagedFile::stage(const fs::path& path, const std::string& bytes, FileMode mode) {
  auto stager = Stager::create(path);
  if (!stager) return fail(stager.error());
  // Syncing before the commit keeps the target's name from going to bytes that are not yet on
  // disk.
  if (auto w = write_and_sync(stager->fd(), bytes); !w) return fail(w.error());
  return StagedFile(std::move(*stager), mode);
}

Result<void> replace_file(const fs::path& path, const std::string& bytes, FileMode mode) {
  auto staged = StagedFile::stage(path, bytes, mode);
  if (!staged) return fail(staged.error());
  return staged->commit();
}

}  // namespace quorle::platform
