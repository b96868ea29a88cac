#include "testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorle::testing {

namespace {
constexpr const char* kSize = "size=1m";
}

SmallDisk::SmallDisk(std::filesystem::path at) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, kSize) == 0)
    mounted_ = true;
  else
    why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool SmallDisk::remount_read_only() {
  return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, kSize) == 0;
}

void SmallDisk::fill() {
  const int fd = ::open((at_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace quorle::testing
