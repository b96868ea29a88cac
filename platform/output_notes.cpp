#include "platform/output_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/temp_files.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "quorle staged output\n";
constexpr std::string_view kSuffix = ".note";
constexpr std::size_t kMaxNote = 64 * 1024;
constexpr std::size_t kMaxCovered = 2;  // the staged file, and the earlier target once exchanged

bool write_whole(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return ::ftruncate(fd, off_t(bytes.size())) == 0;
}

struct Noted {
  fs::path path;
  std::vector<FileIdentity> ids;
};

template <typename T>
bool read_number(std::string_view& text, char end, T& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p == text.data() + text.size() || *p != end) return false;
  text.remove_prefix(std::size_t(p - text.data()) + 1);
  return true;
}

// "<header>" then "<dev> <ino> <born_ns> " for each file the note covers, then
// "<length>\n<path>\n": a note cut off anywhere fails here.
bool parse_note(std::string_view text, Noted& out) {
  if (!text.starts_with(kHeader)) return false;
  text.remove_prefix(kHeader.size());
  for (std::size_t i = 0; i < kMaxCovered; ++i) {
    FileIdentity id;
    if (!read_number(text, ' ', id.dev) || !read_number(text, ' ', id.ino) || !read_number(text, ' ', id.born_ns))
      return false;
    out.ids.push_back(id);
    if (!text.empty() && text.find(' ') > text.find('\n')) break;  // the length is next
  }
  std::size_t length = 0;
  if (!read_number(text, '\n', length)) return false;
  if (length == 0 || text.size() != length + 1 || text.back() != '\n') return false;
  out.path = std::string(text.substr(0, length));
  return out.path.is_absolute();
}

std::string read_note(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + std::size_t(n) > kMaxNote) return n == 0 ? text : std::string();
    text.append(buf, std::size_t(n));
  }
}

}  // namespace

fs::path output_notes_dir() { return app_data_dir() / "staged-outputs"; }

OutputNote::OutputNote(OutputNote&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      staged_(std::exchange(other.staged_, {})),
      ids_(std::exchange(other.ids_, {})) {}

OutputNote& OutputNote::operator=(OutputNote&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    staged_ = std::exchange(other.staged_, {});
    ids_ = std::exchange(other.ids_, {});
  }
  return *this;
}

bool OutputNote::note(const fs::path& path, int fd) {
  const auto id = identity_of(fd);
  if (!id) return false;
  return write(path.is_absolute() ? path : fs::absolute(path), {*id});
}

bool OutputNote::cover_also(const FileIdentity& earlier) {
  if (path_.empty() || ids_.empty()) return false;
  if (ids_.size() > 1 && ids_[1] == earlier) return true;
  return write(staged_, {ids_[0], earlier});
}

bool OutputNote::write(const fs::path& staged, std::vector<FileIdentity> ids) {
  const std::string named = staged.string();
  std::string text(kHeader);
  for (const auto& id : ids)
    text += std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.born_ns) + " ";
  text += std::to_string(named.size()) + "\n" + named + "\n";
  const fs::path dir = output_notes_dir();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // A new note first, then the old one goes: at every moment one is whole.
  std::string made;
  int held = -1;
  // The folder goes with its last note, perhaps another program's between our mkdir and our note.
  for (int attempt = 0; attempt < 3 && held < 0; ++attempt) {
    // The notes name the user's files: for the user's eyes only.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    held = create_held_file(
        dir, 0600, [&] { return (dir / (unique_stamp() + std::string(kSuffix))).string(); }, made,
        [&](const std::string&, int note_fd) { return write_whole(note_fd, text); });
    if (held < 0 && errno != ENOENT) break;
  }
  if (held < 0) {
    const int e = errno;
    if (path_.empty()) ::rmdir(dir.c_str());  // no folder of ours stays for a note not made (a full disk)
    errno = e;
    return false;
  }
  // The old note goes, but not the folder the new one is in.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  path_ = std::move(made);
  fd_ = held;
  staged_ = staged;
  ids_ = std::move(ids);
  return true;
}

void OutputNote::drop() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    // The data folder is the default projects folder too: no empty folder of ours stays in it.
    ::rmdir(fs::path(path_).parent_path().c_str());
  }
  path_.clear();
  staged_.clear();
  ids_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int sweep_noted_outputs() {
  const int dir_fd = ::open(output_notes_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* listing = ::fdopendir(dir_fd);
  if (!listing) {
    ::close(dir_fd);
    return 0;
  }
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int removed = 0;
  while (dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(".") || !name.ends_with(kSuffix)) continue;
    const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, named;
    // A live run holds its note; another start sweeping beside us holds it too.
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                      ::fstatat(dir_fd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
                      named.st_dev == st.st_dev;
    if (ours) {
      Noted noted;
      bool drop = true;
      if (parse_note(read_note(fd), noted)) {
        struct stat before;
        const bool there = ::lstat(noted.path.c_str(), &before) == 0;
        drop = remove_noted_staged_output(noted.path, noted.ids);
        if (drop && there && ::lstat(noted.path.c_str(), &before) != 0) ++removed;
      } else {
        // A note made by its name is empty between its create and its lock.
        drop = (st.st_mode & 07777) != 0 || now.tv_sec - st.st_ctim.tv_sec >= 2;
      }
      if (drop) ::unlinkat(dir_fd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
  ::rmdir(output_notes_dir().c_str());  // only when no note is left
  return removed;
}

}  // namespace quorle::platform
