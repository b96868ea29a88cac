/*
 * Mounts a tmpfs of limited size in the constructor and detaches it in the destructor, with ways
 * to make writes to it fail in between. A failed mount does not throw but leaves its reason in
 * unavailable_, which also tells the destructor that there is nothing to detach. Later failures to
 * fill or remount do throw.
 */
#include "testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorle::testing {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(std::size_t bytes) : SmallDisk(fs::path(), bytes) {}

SmallDisk::SmallDisk(fs::path over, std::size_t bytes)
    : mount_(over.empty() ? dir_.path() / "disk" : std::move(over)), options_("size=" + std::to_string(bytes)) {
  fs::create_directories(mount_);
  if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, options_.c_str()) != 0)
    unavailable_ = std::string("no tmpfs can be mounted here: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH lets the unmount go through even while a file on the disk is still open.
  if (unavailable_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int fd = ::open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot fill the small disk: " + std::string(std::strerror(errno)));
  const std::vector<char> block(4096, 'f');
  for (;;) {
    // Whole blocks first, then single bytes into the last partial page.
    if (::write(fd, block.data(), block.size()) > 0) continue;
    if (::write(fd, block.data(), 1) > 0) continue;
    break;
  }
  ::close(fd);
}

void SmallDisk::set_read_only(bool read_only) {
  // A remount passes the same options again, so the size limit stays as it was.
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  if (::mount("tmpfs", mount_.c_str(), "tmpfs", flags, options_.c_str()) != 0)
    throw std::runtime_error("cannot remount the small disk: " + std::string(std::strerror(errno)));
}

std::vector<SmallDisk::Refusal> SmallDisk::refusals() {
  // The functions capture `this`, so the disk must outlive the list.
  return {{"full", [this] { fill(); }, [this] { fs::remove(mount_ / "filler"); }, "No space left on device"},
          {"read-only", [this] { set_read_only(true); }, [this] { set_read_only(false); }, "Read-only file system"}};
}

}  // namespace quorle::testing
