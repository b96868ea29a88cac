#include "batch/unfinished_burns.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_io.h"
#include "records/json.h"

namespace quorle::batch {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kMarkEnding = ".burn";

// What the output was before the burn, to tell later whether ffmpeg got to it.
Json identity_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Json();
  return Json{{"dev", uint64_t(st.st_dev)},
              {"ino", uint64_t(st.st_ino)},
              {"size", int64_t(st.st_size)},
              {"mtime_ns", int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec}};
}

}  // namespace

BurnMark::BurnMark(const fs::path& folder, const std::string& output) {
  if (folder.empty() || output.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  static std::atomic<unsigned> counter = 0;
  const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // Written and locked under a name the cleanup does not read, then renamed:
  // a mark it can see is always complete and, while we run, locked.
  const fs::path staging = folder / (name + ".new");
  int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = json::dump(Json{{"output", output}, {"before", identity_of(output)}});
  if (::flock(fd, LOCK_EX) != 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
    ::unlink(staging.c_str());
    ::close(fd);
    return;
  }
  path_ = folder / (name + std::string(kMarkEnding));
  if (::rename(staging.c_str(), path_.c_str()) != 0) {
    ::unlink(staging.c_str());
    ::close(fd);
    path_.clear();
    return;
  }
  fd_ = fd;
}

BurnMark::~BurnMark() {
  if (fd_ < 0) return;
  // Removed before the lock goes, so a cleanup that gets the lock next sees
  // the mark gone and leaves the finished output alone.
  ::unlink(path_.c_str());
  ::close(fd_);
}

std::vector<std::string> remove_cut_off_burns(const fs::path& folder) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path mark = it->path();
    const bool staged = mark.extension() == ".new";
    if (mark.extension() != kMarkEnding && !staged) continue;
    platform::UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a burn still running
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0) continue;  // finished meanwhile
    if (staged) {  // the program ended while it made the mark, before the burn began
      ::unlink(mark.c_str());
      continue;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    auto doc = json::parse(text);
    if (doc && doc->is_object() && (*doc)["output"].is_string()) {
      const std::string output = (*doc)["output"].get<std::string>();
      const Json now = identity_of(output);
      if (!now.is_null() && now != (*doc)["before"] && ::unlink(output.c_str()) == 0) removed.push_back(output);
    }
    ::unlink(mark.c_str());
  }
  return removed;
}

}  // namespace quorle::batch
