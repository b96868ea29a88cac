// The one commit every writer of a user's file goes through, met by another
// user who may write the folder: the user is uid 4242, the neighbour 65534,
// in folders open to all (0777) and a group's (2775, the neighbour in the
// group). Whatever the neighbour plants at the target or swaps in for the
// staged name, the user's file elsewhere keeps its bytes, the target ends as
// the user's own regular file or as it was, and no mode comes through a link.

#include "platform/stager.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "platform/no_links.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 4242, kNeighbour = 65534;

// Runs `body` as `uid`, with umask 022; what it answers.
std::string as(uid_t uid, const std::function<std::string()>& body) {
  return testing::run_as(uid, [&] {
    ::umask(022);
    return body();
  });
}

std::string written(const Result<void>& r) { return r ? "ok" : r.error(); }

// The neighbour's loop: each staged name that appears in `folder` is renamed
// away at once and a link to `victim` (or, for "fifo", a named pipe) put in
// its place; `flag` counts the swaps. With `once` it stops after the first.
struct Neighbour {
  pid_t pid = -1;
  Neighbour(const fs::path& folder, const std::string& kind, const fs::path& victim, const fs::path& flag, bool once) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid != 0) {
      ::close(ready[1]);
      char c = 0;
      (void)!::read(ready[0], &c, 1);
      ::close(ready[0]);
      return;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNeighbour, kNeighbour, kNeighbour) != 0 ||
        ::setresuid(kNeighbour, kNeighbour, kNeighbour) != 0)
      ::_exit(1);
    const int watch = ::inotify_init1(0);
    ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    (void)!::write(ready[1], "r", 1);
    alignas(inotify_event) char events[65536];
    for (;;) {
      const ssize_t n = ::read(watch, events, sizeof events);
      if (n <= 0) ::_exit(1);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        const std::string name = e->len ? e->name : "";
        if (name.find(".~quorle-") == std::string::npos || name.starts_with(".stolen")) continue;
        const fs::path path = folder / name;
        if (::rename(path.c_str(), (folder / (".stolen" + name)).c_str()) != 0) continue;
        if (kind == "fifo")
          ::mkfifo(path.c_str(), 0666);
        else
          ::symlink(victim.c_str(), path.c_str());
        const int f = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        (void)!::write(f, "s", 1);
        ::close(f);
        if (once) ::_exit(0);
      }
    }
  }
  ~Neighbour() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The writers of the user's files that take the earlier file's mode.
const struct Writer {
  const char* name;
  std::function<Result<void>(const fs::path&, const std::string&)> write;
} kWriters[] = {
    {"replace_file", [](const fs::path& p, const std::string& b) { return replace_file(p, b, FileMode::Keep); }},
    {"write_file_no_links", [](const fs::path& p, const std::string& b) { return write_file_no_links(p, b, false); }},
};

const struct Folder {
  const char* name;
  mode_t mode;
  gid_t group;
} kFolders[] = {{"open to all", 0777, kUser}, {"a group's", 02775, kNeighbour}};

class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);  // others may pass, not look
    for (const fs::path& own : {home_, data_}) {
      fs::create_directories(own);
      ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
    fs::create_directories(flags_);
    ASSERT_EQ(::chmod(flags_.c_str(), 0777), 0);
    testing::write_file(secret_, "the user's own bytes");
    ASSERT_EQ(::chown(secret_.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
  }

  // A fresh output folder of the user's in the way `f` shares it.
  void make_folder(const Folder& f) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    ASSERT_EQ(::chown(out_.c_str(), kUser, f.group), 0);
    ASSERT_EQ(::chmod(out_.c_str(), f.mode), 0);
  }

  // A file of `owner` with `bytes` and `mode` (set after the owner, which clears set-id bits).
  static void make_file(const fs::path& p, uid_t owner, mode_t mode, const std::string& bytes) {
    testing::write_file(p, bytes);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  testing::TempDir tmp_;
  const fs::path home_ = tmp_ / "home", data_ = home_ / "data", out_ = tmp_ / "out", flags_ = tmp_ / "flags",
                 secret_ = home_ / "secret", target_ = out_ / "clip.srt";
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", data_.string()};
};

// What lies at the target before the user's write, and the mode the new file gets.
TEST_F(SharedFolder, AModeIsTakenOnlyFromTheUsersOwnRegularFile) {
  const fs::path open_file = home_ / "open", setid_file = tmp_ / "setid";
  // What the neighbour does at the target; it must succeed.
  const auto by_neighbour = [](std::function<int(const char*)> plant) {
    return [plant](const fs::path& t) {
      ASSERT_EQ(as(kNeighbour, [&] { return std::to_string(plant(t.c_str())); }), "0");
    };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& target)> plant;
    mode_t mode;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, 0644},
      {"the user's own 0640 file", [](const fs::path& t) { make_file(t, kUser, 0640, "earlier"); }, 0640},
      {"the user's own set-id file", [](const fs::path& t) { make_file(t, kUser, 06755, "earlier"); }, 0755},
      {"the user's file with a second name of the user's",
       [&](const fs::path& t) {
         make_file(t, kUser, 0666, "earlier");
         fs::create_hard_link(t, home_ / "second");
       },
       0644},
      {"the neighbour's link to the user's 0666 file",
       by_neighbour([&](const char* t) { return ::symlink(open_file.c_str(), t); }), 0644},
      {"the neighbour's link to its 6777 file",
       by_neighbour([&](const char* t) { return ::symlink(setid_file.c_str(), t); }), 0644},
      {"the neighbour's 0666 pipe", by_neighbour([](const char* t) { return ::mkfifo(t, 0666) + ::chmod(t, 0666); }),
       0644},
      {"the neighbour's hard link to the user's 0666 file",
       by_neighbour([&](const char* t) { return ::link(open_file.c_str(), t); }), 0644},
      {"the neighbour's own 0666 file", by_neighbour([](const char* t) {
         const int fd = ::open(t, O_WRONLY | O_CREAT | O_EXCL, 0666);
         return ::fchmod(fd, 0666) + ::close(fd);
       }),
       0644},
  };
  for (const Folder& folder : kFolders) {
    for (const Writer& writer : kWriters) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(folder.name) + ", " + writer.name + ", " + c.name);
        make_folder(folder);
        fs::remove(home_ / "second");
        make_file(open_file, kUser, 0666, "the user's open bytes");
        make_file(setid_file, kNeighbour, 06777, "the neighbour's bytes");
        c.plant(target_);
        EXPECT_EQ(as(kUser, [&] { return written(writer.write(target_, "new text")); }), "ok");
        struct stat st {};
        ASSERT_EQ(::lstat(target_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(testing::read_file(target_), "new text");
        EXPECT_EQ(testing::folder_contents(out_), (std::map<std::string, std::string>{{"clip.srt", "new text"}}));
        EXPECT_EQ(testing::read_file(open_file), "the user's open bytes");
        EXPECT_EQ(testing::read_file(setid_file), "the neighbour's bytes");
        ASSERT_EQ(::stat(open_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666);
      }
    }
  }
}

// The neighbour swaps the staged entry the moment it appears, before the
// commit: the commit refuses with the reason and the earlier target stays.
TEST_F(SharedFolder, AStagedNameSwappedBeforeTheCommitIsRefused) {
  for (const Folder& folder : kFolders) {
    for (const char* kind : {"link", "fifo"}) {
      SCOPED_TRACE(std::string(folder.name) + ", " + kind);
      make_folder(folder);
      make_file(target_, kUser, 0644, "the earlier output");
      fs::remove(flags_ / "swapped");
      Neighbour neighbour(out_, kind, secret_, flags_ / "swapped", true);
      const std::string said = as(kUser, [&] {
        auto staged = StagedFile::stage(target_, "forged? no: ours", FileMode::Keep);
        if (!staged) return staged.error();
        for (int i = 0; i < 500 && !fs::exists(flags_ / "swapped"); ++i) std::this_thread::sleep_for(10ms);
        return written(staged->commit());
      });
      EXPECT_TRUE(fs::exists(flags_ / "swapped"));
      EXPECT_TRUE(said.starts_with(kStagedNameSwapped)) << said;
      EXPECT_EQ(testing::read_file(secret_), "the user's own bytes");
      EXPECT_FALSE(fs::is_symlink(target_));
      EXPECT_EQ(testing::read_file(target_), "the earlier output");
    }
  }
}

// A neighbour that swaps every staged name as it appears, against many
// writes: each one either puts the user's regular file in place or is
// refused with the reason; none writes through the neighbour's entry or
// waits on its pipe.
TEST_F(SharedFolder, AWriteRacingANeighboursSwapsEndsWellOrIsRefused) {
  for (const Folder& folder : kFolders) {
    for (const char* kind : {"link", "fifo"}) {
      SCOPED_TRACE(std::string(folder.name) + ", " + kind);
      make_folder(folder);
      fs::remove(flags_ / "swapped");
      Neighbour neighbour(out_, kind, secret_, flags_ / "swapped", false);
      const std::string said = as(kUser, [&] {
        int refused = 0;
        std::string last;
        for (int i = 0; i < 200; ++i) {
          const std::string bytes = "write " + std::to_string(i);
          const auto r = kWriters[i % 2].write(target_, bytes);
          if (!r && !r.error().starts_with(kStagedNameSwapped)) return "failed otherwise: " + r.error();
          refused += !r;
          if (r) last = bytes;
          struct stat st {};
          const bool there = ::lstat(target_.c_str(), &st) == 0;
          if (there != !last.empty()) return std::string("the target came or went");
          if (there && (!S_ISREG(st.st_mode) || st.st_uid != kUser || testing::read_file(target_) != last))
            return "the target is not the last write: " + testing::read_file(target_);
        }
        return "refused " + std::to_string(refused > 0);
      });
      EXPECT_EQ(said, "refused 1");
      EXPECT_EQ(testing::read_file(secret_), "the user's own bytes");
    }
  }
}

}  // namespace
}  // namespace quorle::platform
