/*
 * Copies a regular file to a new name by filling a staged file and committing it once its bytes
 * are synced. The path form only opens the source and passes the descriptor on. A failure before
 * the commit returns early, and the Stager's destructor then clears the staged file away.
 */
#include "platform/staged_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/os_error.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

// Everything left in `from` into `to`: in the kernel where it can, else
// through a buffer.
Result<void> copy_bytes(int from, int to) {
  bool in_kernel = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = -1;
    if (in_kernel) {
      // Null offsets make the kernel use and advance both descriptors' own positions, so the read
      // loop can take over midway without repeating or skipping bytes.
      n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      n = ::read(from, buf, sizeof buf);
      if (n > 0) {
        if (auto w = write_all(to, std::string(buf, std::size_t(n))); !w) return w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
  }
}

}  // namespace

Result<void> copy_descriptor_staged(int source, const fs::path& target, FileMode mode) {
  struct stat st;
  if (::fstat(source, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto staged = Stager::create(target);
  if (!staged) return fail(staged.error());
  if (auto c = copy_bytes(source, staged->fd()); !c) return c;
  // Synced before the commit, so that the target's name does not come to stand for bytes not yet
  // on disk.
  if (::fsync(staged->fd()) != 0) return fail(os_error_text(errno));
  return staged->commit(mode);
}

Result<void> copy_file_staged(const fs::path& source, const fs::path& target, FileMode mode) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the file type
  // can be checked.
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (from.fd < 0) return fail(os_error_text(errno));
  return copy_descriptor_staged(from.fd, target, mode);
}

}  // namespace quorle::platform
