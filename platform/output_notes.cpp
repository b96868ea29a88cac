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

constexpr std::string_view kHeader = "quorle staged output 2\n";
constexpr std::size_t kMaxNote = 64 * 1024;
constexpr std::string_view kSuffix = ".note";

bool write_whole(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return ::ftruncate(fd, off_t(bytes.size())) == 0;
}

template <typename T>
bool read_number(std::string_view& text, char end, T& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p == text.data() + text.size() || *p != end) return false;
  text.remove_prefix(std::size_t(p - text.data()) + 1);
  return true;
}

bool read_identity(std::string_view& text, FileIdentity& id) {
  return read_number(text, ' ', id.dev) && read_number(text, ' ', id.ino) && read_number(text, '\n', id.born_ns);
}

bool read_text(std::string_view& text, std::string& out) {
  std::size_t length = 0;
  if (!read_number(text, '\n', length) || length == 0 || text.size() < length + 1 || text[length] != '\n')
    return false;
  out = std::string(text.substr(0, length));
  text.remove_prefix(length + 1);
  return true;
}

std::string identity_text(const FileIdentity& id) {
  return std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.born_ns) + "\n";
}

std::string text_line(const std::string& text) { return std::to_string(text.size()) + "\n" + text + "\n"; }

// "<header>", the staged file's "<dev> <ino> <born_ns>\n", "<length>\n<path>\n"
// of the staged file and of the target's name, then "0\n", or "1\n" or
// "2\n" (it had one name) and the earlier file's identity: a note cut off
// anywhere fails here.
bool parse_note(std::string_view text, fs::path& staged, NotedRun& out) {
  if (!text.starts_with(kHeader)) return false;
  text.remove_prefix(kHeader.size());
  std::string path;
  int earlier = 0;
  if (!read_identity(text, out.staged) || !read_text(text, path) || !read_text(text, out.target) ||
      !read_number(text, '\n', earlier) || earlier < 0 || earlier > 2)
    return false;
  if (earlier > 0) {
    FileIdentity id;
    if (!read_identity(text, id)) return false;
    out.earlier = id;
    out.earlier_lone = earlier == 2;
  }
  staged = path;
  return text.empty() && staged.is_absolute() && out.target.find('/') == std::string::npos;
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
      run_(std::exchange(other.run_, {})) {}

OutputNote& OutputNote::operator=(OutputNote&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    staged_ = std::exchange(other.staged_, {});
    run_ = std::exchange(other.run_, {});
  }
  return *this;
}

bool OutputNote::note(const fs::path& path, const std::string& target, int fd) {
  const auto id = identity_of(fd);
  if (!id) return false;
  staged_ = path.is_absolute() ? path : fs::absolute(path);
  NotedRun run;
  run.target = target;
  run.staged = *id;
  return write(run);
}

bool OutputNote::cover_also(const FileIdentity& earlier, bool lone) {
  if (path_.empty()) return false;
  if (run_.earlier == earlier && run_.earlier_lone == lone) return true;
  NotedRun run = run_;
  run.earlier = earlier;
  run.earlier_lone = lone;
  return write(run);
}

bool OutputNote::write(const NotedRun& run) {
  std::string text(kHeader);
  text += identity_text(run.staged) + text_line(staged_.string()) + text_line(run.target);
  text += !run.earlier ? "0\n" : (run.earlier_lone ? "2\n" : "1\n") + identity_text(*run.earlier);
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
  run_ = run;
  return true;
}

void OutputNote::leave() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  path_.clear();
  staged_.clear();
  run_ = {};
}

void OutputNote::drop() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    // The data folder is the default projects folder too: no empty folder of ours stays in it.
    ::rmdir(fs::path(path_).parent_path().c_str());
  }
  path_.clear();
  staged_.clear();
  run_ = {};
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
      fs::path staged;
      NotedRun run;
      bool drop = true;
      if (parse_note(read_note(fd), staged, run)) {
        const int folder = ::open(staged.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
          bool held = false;
          removed += sweep_staged_leftovers(folder, &run, &held);
          drop = !held;
          ::close(folder);
        }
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
