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
  if (fd >= 0) ::close(fd);
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_descriptor(file.fd);
}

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

Result<std::string> read_own_file(const fs::path& path, std::size_t limit) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_own_descriptor(file.fd, limit);
}

Result<std::string> read_own_descriptor(int fd, std::size_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [&] { return fail("file larger than " + std::to_string(limit) + " bytes"); };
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
  if (auto w = write_and_sync(stager->fd(), bytes); !w) return fail(w.error());
  return StagedFile(std::move(*stager), mode);
}

Result<void> replace_file(const fs::path& path, const std::string& bytes, FileMode mode) {
  auto staged = StagedFile::stage(path, bytes, mode);
  if (!staged) return fail(staged.error());
  return staged->commit();
}

}  // namespace quorle::platform
