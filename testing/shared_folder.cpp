/*
 * Sets up, as root, a user's home and a neighbour's folder, and checks afterwards what a writer
 * did to them. A test calls share() to open a folder, plant() to put something in the writer's
 * way, and as_user() to run the writer in a child; harmed() and not_users_own() then look at the
 * files. They return a description of what is wrong, while a failed setup step throws through
 * must().
 */
#include "testing/shared_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/child_process.h"

namespace quorle::testing {

namespace fs = std::filesystem;

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("shared folder fixture: " + what);
}

}  // namespace

// There is no default case, so compilers can warn when a new Planted value lacks a name.
const char* planted_name(Planted p) {
  switch (p) {
    case Planted::Nothing:
      return "nothing";
    case Planted::LinkToSecret:
      return "a link to the user's private file";
    case Planted::LinkToNeighboursFile:
      return "a link to the neighbour's own file";
    case Planted::NeighboursFile:
      return "the neighbour's own file";
    case Planted::Pipe:
      return "a named pipe";
  }
  return "?";
}

std::optional<std::string> SharedHome::unavailable() {
  if (::geteuid() != 0) return "needs root to act as two other users";
  return std::nullopt;
}

SharedHome::SharedHome() : home_(tmp_ / "home"), secret_(home_ / "Documents" / "secret"), neighbours_(tmp_ / "theirs") {
  if (unavailable()) return;
  must(::chmod(tmp_.path().c_str(), 0711) == 0, "chmod the root");  // others may pass, not look
  fs::create_directories(secret_.parent_path());
  write_file(secret_, kSecret);
  for (const fs::path& p : {home_, home_ / "Documents", secret_})
    must(::chown(p.c_str(), kUser, kUser) == 0, "chown " + p.string());
  must(::chmod(home_.c_str(), 0711) == 0 && ::chmod(secret_.parent_path().c_str(), 0711) == 0 &&
           ::chmod(secret_.c_str(), 0600) == 0,
       "chmod the home");
  fs::create_directories(neighbours_);
  write_file(neighbours_ / "file", kNeighbours);
  // Mode 0666 lets the user write here too, so permissions alone do not stop a write through a
  // planted link and harmed() can see it.
  must(::chown(neighbours_.c_str(), kNeighbour, kNeighbour) == 0 &&
           ::chown((neighbours_ / "file").c_str(), kNeighbour, kNeighbour) == 0 &&
           ::chmod((neighbours_ / "file").c_str(), 0666) == 0 && ::chmod(neighbours_.c_str(), 0755) == 0,
       "the neighbour's folder");
}

SharedHome::~SharedHome() {
  if (held_ >= 0) ::close(held_);
}

void SharedHome::share(const fs::path& dir, const SharedMode& mode) const {
  fs::create_directories(dir);
  // Climbs from dir up to, but not including, home_. For home/a/b, b gets the mode's group and a
  // gets the user's own group with 0711; b's mode is set last, after the loop.
  for (fs::path p = dir; p != home_ && p.has_relative_path() && p.string().starts_with(home_.string());
       p = p.parent_path()) {
    must(::chown(p.c_str(), kUser, p == dir ? mode.group : kUser) == 0, "chown " + p.string());
    if (p != dir) must(::chmod(p.c_str(), 0711) == 0, "chmod " + p.string());
  }
  must(::chmod(dir.c_str(), mode.mode) == 0, "chmod " + dir.string());
}

void SharedHome::plant(const fs::path& path, Planted what) {
  switch (what) {
    case Planted::Nothing:
      return;
    case Planted::LinkToSecret:
    case Planted::LinkToNeighboursFile:
      must(::symlink((what == Planted::LinkToSecret ? secret_ : neighbours_ / "file").c_str(), path.c_str()) == 0,
           "symlink " + path.string());
      break;
    case Planted::NeighboursFile:
      write_file(path, kNeighbours);
      must(::chmod(path.c_str(), 0666) == 0, "chmod " + path.string());
      break;
    case Planted::Pipe:
      // The umask cuts the mode given to mkfifo, so chmod sets it again in full.
      must(::mkfifo(path.c_str(), 0666) == 0 && ::chmod(path.c_str(), 0666) == 0, "mkfifo " + path.string());
      break;
  }
  // lchown changes a link itself; chown would follow it and give the user's private file to the
  // neighbour.
  must(::lchown(path.c_str(), kNeighbour, kNeighbour) == 0, "lchown " + path.string());
  if (what == Planted::NeighboursFile) {
    if (held_ >= 0) ::close(held_);
    // The descriptor stays on this very file even if the writer replaces the name, so harmed() can
    // still read the old bytes.
    held_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
}

std::string SharedHome::harmed() const {
  std::string out;
  struct stat st;
  if (read_file(secret_) != kSecret) out += "the private file's bytes changed; ";
  // lstat does not follow links, so a link put in the secret's place is noticed as well.
  if (::lstat(secret_.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600 || st.st_uid != kUser)
    out += "the private file's mode or owner changed; ";
  if (read_file(neighbours_ / "file") != kNeighbours) out += "the linked neighbour's file took bytes; ";
  if (held_ >= 0) {
    char buf[256];
    // Reading from offset 0 leaves the file position alone, so harmed() can be called again. The
    // buffer is longer than kNeighbours, so appended bytes show, and a truncated file gives n = 0
    // and differs.
    const ssize_t n = ::pread(held_, buf, sizeof buf, 0);
    if (n < 0 || std::string(buf, std::size_t(n)) != kNeighbours) out += "the neighbour's own file took bytes; ";
  }
  return out;
}

std::string SharedHome::not_users_own(const fs::path& path, const std::string& bytes, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path.string() + " is missing";
  if (!S_ISREG(st.st_mode) || st.st_uid != kUser) return path.string() + " is not the user's own regular file";
  // The mode is printed in decimal: 0644 appears as 420.
  if ((st.st_mode & 07777) != mode) return path.string() + " has mode " + std::to_string(st.st_mode & 07777);
  // Read only after the regular-file check, since opening a leftover pipe could block.
  if (read_file(path) != bytes) return path.string() + " holds other bytes";
  return {};
}

std::string SharedHome::as_user(const std::function<std::string()>& body, const fs::path& home) {
  // The limit, umask and HOME are set inside the child, so the test process keeps its own.
  return run_as(kUser, [&] {
    ::alarm(20);  // a writer waiting on a pipe ends here instead of never
    ::umask(022);
    ::setenv("HOME", home.c_str(), 1);
    return body();
  });
}

}  // namespace quorle::testing
