#include "batch/unfinished_burns.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/file_io.h"
#include "platform/stager.h"
#include "records/json.h"

namespace quorle::batch {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kMarkEnding = ".burn";

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

// The file at `path` as the burn sees it; null when there is none.
Json identity_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Json();
  return Json{{"dev", uint64_t(st.st_dev)},
              {"ino", uint64_t(st.st_ino)},
              {"size", int64_t(st.st_size)},
              {"ctime_ns", ns_of(st.st_ctim)}};
}

// Whether the file now at the output is what the cut-off burn wrote, by the
// mark's record (see the header).
bool written_by_the_burn(const Json& mark, const Json& now) {
  const Json none;
  auto member = [&](const Json& doc, const char* key) -> const Json& {
    auto it = doc.find(key);
    return it == doc.end() ? none : *it;
  };
  const Json &at = member(mark, "at"), &wrote = member(mark, "wrote");
  if (now.is_null() || now == member(mark, "before") || !at.is_number_integer()) return false;
  const int64_t latest =
      at.get<int64_t>() + std::chrono::duration_cast<std::chrono::nanoseconds>(kBurnWriteGrace).count();
  // The change time, which no user tool sets back (`cp --preserve=timestamps`
  // over the output keeps an old modification time, not an old change time).
  const Json& changed = member(now, "ctime_ns");
  if (!changed.is_number_integer() || changed.get<int64_t>() > latest) return false;
  if (wrote.is_null()) return true;  // made by ffmpeg since the last refresh
  if (!wrote.is_object() || !member(wrote, "size").is_number_integer()) return false;
  return member(wrote, "dev") == member(now, "dev") && member(wrote, "ino") == member(now, "ino") &&
         member(now, "size").get<int64_t>() >= member(wrote, "size").get<int64_t>();
}

}  // namespace

BurnMark::BurnMark(const fs::path& folder, const std::string& output) : output_(output) {
  if (folder.empty() || output.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  static std::atomic<unsigned> counter = 0;
  const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // Written whole under the stager's temporary name, which the cleanup does
  // not read, and then committed: a mark the cleanup can see is always
  // complete and, while we run, locked.
  const fs::path mark = folder / (name + std::string(kMarkEnding));
  auto staged = platform::Stager::create(mark);
  if (!staged) return;
  // A descriptor of our own: the stager's lock on the file stays with it
  // after the commit, for as long as the burn runs.
  fd_ = ::fcntl(staged->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return;
  before_ = identity_of(output);
  write_record();
  if (written_ == 0 || !staged->commit(platform::FileMode::Private)) {
    ::close(std::exchange(fd_, -1));
    return;
  }
  path_ = mark;
  try {
    refresher_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!wake_.wait_for(lock, kBurnRecordPeriod, [this] { return stopping_; })) write_record();
    });
  } catch (const std::system_error&) {
    // no thread to be had: the record stays as the burn began
  }
}

void BurnMark::write_record() {
  std::string text =
      json::dump(Json{{"output", output_}, {"before", before_}, {"wrote", identity_of(output_)}, {"at", now_ns()}});
  // One write over the last, padded to its length: the record on disk is
  // always whole, whenever the program is cut off.
  if (text.size() < written_) text.append(written_ - text.size(), ' ');
  if (::pwrite(fd_, text.data(), text.size(), 0) == ssize_t(text.size())) written_ = text.size();
}

BurnMark::~BurnMark() {
  if (refresher_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    refresher_.join();
  }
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
    // A mark's staged name is the stager's, whose note the start's sweep takes.
    if (mark.extension() != kMarkEnding) continue;
    platform::UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a burn still running
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0) continue;  // finished meanwhile
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    auto doc = json::parse(text);
    if (doc && doc->is_object() && (*doc)["output"].is_string()) {
      const std::string output = (*doc)["output"].get<std::string>();
      if (written_by_the_burn(*doc, identity_of(output)) && ::unlink(output.c_str()) == 0) removed.push_back(output);
    }
    ::unlink(mark.c_str());
  }
  return removed;
}

}  // namespace quorle::batch
