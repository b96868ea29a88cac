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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "platform/no_links.h"
#include "testing/child_process.h"
#include "platform/output_notes.h"
#include "testing/fixtures.h"
#include "testing/run_program.h"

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
// With "exchange" it exchanges the first staged name with its own link to
// `victim` again and again, until it is stopped.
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
        if (kind == "exchange") {
          const fs::path theirs = folder / (".stolen" + name);
          ::symlink(victim.c_str(), theirs.c_str());
          const int f = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
          (void)!::write(f, "s", 1);
          ::close(f);
          // The system call itself: the neighbour's own file system calls are not ours to limit.
          while (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0 ||
                 errno != ENOENT) {
          }
          ::unlink(theirs.c_str());
          continue;
        }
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

  // The names in the output folder that lead to a file of the user's.
  std::vector<std::string> users_files_beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kUser) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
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
      {"the user's 0600 file with a second name of the user's: never widened",
       [&](const fs::path& t) {
         make_file(t, kUser, 0600, "earlier");
         fs::create_hard_link(t, home_ / "second");
       },
       0600},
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
      // The user's staged file went from the name the neighbour moved it to; the neighbour's entry stays.
      EXPECT_EQ(users_files_beside(), std::vector<std::string>{"clip.srt"});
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
          struct stat st {};
          if (!r && r.error().starts_with(kTargetTaken)) {
            // The neighbour renamed its entries over the user's files: the answer must be true.
            if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kUser)
              return "said taken, but the target is the user's: " + r.error();
            ++refused;
            last.clear();
            ::unlink(target_.c_str());
            continue;
          }
          if (!r && !r.error().starts_with(kStagedNameSwapped)) return "failed otherwise: " + r.error();
          refused += !r;
          if (r) last = bytes;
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

// A neighbour exchanging the staged name with its own link again and again,
// as long as the commit runs: whatever the commit answers is true of the
// target, the secret keeps its bytes, and nothing of the user's stays beside
// it under another name after a restart (but where a failure says the
// earlier file is, if the restart did not put it back).
TEST_F(SharedFolder, AStagedNameExchangedOverAndOverEndsAsTheAnswerSays) {
  int ok = 0, unchanged = 0;
  for (const Folder& folder : kFolders) {
    for (int run = 0; run < 24; ++run) {
      SCOPED_TRACE(std::string(folder.name) + ", run " + std::to_string(run));
      make_folder(folder);
      make_file(target_, kUser, 0644, "the earlier output");
      fs::remove(flags_ / "swapped");
      std::string said;
      {
        Neighbour neighbour(out_, "exchange", secret_, flags_ / "swapped", false);
        said = as(kUser, [&] {
          auto staged = StagedFile::stage(target_, "the new output", FileMode::Keep);
          if (!staged) return staged.error();
          for (int i = 0; i < 500 && !fs::exists(flags_ / "swapped"); ++i) std::this_thread::sleep_for(1ms);
          return written(staged->commit());
        });
      }
      (void)as(kUser, [] { return std::to_string(sweep_noted_outputs()); });  // the next start
      struct stat st {};
      const bool users = ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kUser;
      std::vector<std::string> allowed = {"clip.srt"};
      if (said == "ok") {
        ++ok;
        EXPECT_TRUE(users);
        EXPECT_EQ(testing::read_file(target_), "the new output");
      } else if (said.starts_with(kStagedNameSwapped)) {
        ++unchanged;
        EXPECT_TRUE(users);
        EXPECT_EQ(testing::read_file(target_), "the earlier output");
      } else {
        ASSERT_TRUE(said.starts_with(kTargetTaken)) << said;
        EXPECT_FALSE(users && testing::read_file(target_) == "the new output") << said;
        if (const auto at = said.find("原来的文件现在位于 "); at != std::string::npos) {
          const fs::path kept = said.substr(at + std::string_view("原来的文件现在位于 ").size());
          // There, or put back by the restart.
          if (fs::exists(kept)) {
            EXPECT_EQ(testing::read_file(kept), "the earlier output");
            allowed.push_back(kept.filename().string());
          } else {
            EXPECT_EQ(testing::read_file(target_), "the earlier output");
          }
        }
      }
      EXPECT_EQ(testing::read_file(secret_), "the user's own bytes");
      std::sort(allowed.begin(), allowed.end());
      if (!users) allowed.erase(std::find(allowed.begin(), allowed.end(), "clip.srt"));
      EXPECT_EQ(users_files_beside(), allowed) << said;
    }
  }
  EXPECT_GT(ok + unchanged, 0);
}

// A run killed with SIGKILL after the neighbour moved its staged file to a
// name of the neighbour's choosing: the next start finds the user's file by
// its identity there and removes it, and nothing of the neighbour's.
TEST_F(SharedFolder, AStagedFileMovedByANeighbourGoesAtTheNextStart) {
  for (const Folder& folder : kFolders) {
    SCOPED_TRACE(folder.name);
    make_folder(folder);
    make_file(target_, kUser, 0644, "the earlier output");
    fs::remove(flags_ / "swapped");
    Neighbour neighbour(out_, "link", secret_, flags_ / "swapped", true);
    testing::run_as(kUser, [&] {
      auto staged = StagedFile::stage(target_, "cut off", FileMode::Keep);
      for (int i = 0; i < 500 && !fs::exists(flags_ / "swapped"); ++i) std::this_thread::sleep_for(10ms);
      ::kill(::getpid(), SIGKILL);
      return std::string();
    });
    ASSERT_TRUE(fs::exists(flags_ / "swapped"));
    ASSERT_EQ(users_files_beside().size(), 2u);  // the target and the moved staged file
    EXPECT_EQ(as(kUser, [] { return std::to_string(sweep_noted_outputs()); }), "1");
    EXPECT_EQ(users_files_beside(), std::vector<std::string>{"clip.srt"});
    EXPECT_EQ(testing::read_file(target_), "the earlier output");
    EXPECT_EQ(testing::read_file(secret_), "the user's own bytes");
    std::size_t theirs = 0;  // the neighbour's link at the staged name stays
    for (const auto& e : fs::directory_iterator(out_)) theirs += fs::is_symlink(e.symlink_status());
    EXPECT_EQ(theirs, 1u);
  }
}

// What read_own_file reads of a folder others may write: only the user's own
// regular file, through no link but the user's own; anything else is refused
// at once with its path.
TEST_F(SharedFolder, AReadOfTheUsersOwnFileTakesNothingOfAnotherUser) {
  const fs::path theirs = tmp_ / "theirs";
  const struct {
    const char* name;
    std::function<void(const fs::path& at)> plant;
    const char* read;  // the bytes, or the start of the refusal after the path
  } cases[] = {
      {"the user's own file", [](const fs::path& at) { make_file(at, kUser, 0644, "{\"ours\": 1}"); }, "{\"ours\": 1}"},
      {"the user's own link to the user's file",
       [&](const fs::path& at) {
         make_file(home_ / "real.json", kUser, 0644, "{\"real\": 1}");
         ASSERT_EQ(as(kUser, [&] { return std::to_string(::symlink((home_ / "real.json").c_str(), at.c_str())); }),
                   "0");
       },
       "{\"real\": 1}"},
      {"the neighbour's own regular file", [](const fs::path& at) { make_file(at, kNeighbour, 0666, "forged"); },
       "拒绝读取 "},
      {"the neighbour's link to the user's secret",
       [&](const fs::path& at) {
         ASSERT_EQ(as(kNeighbour, [&] { return std::to_string(::symlink(secret_.c_str(), at.c_str())); }), "0");
       },
       "拒绝读取 "},
      {"the user's link to the neighbour's file",
       [&](const fs::path& at) {
         make_file(theirs, kNeighbour, 0666, "forged");
         ASSERT_EQ(as(kUser, [&] { return std::to_string(::symlink(theirs.c_str(), at.c_str())); }), "0");
       },
       "拒绝读取 "},
      {"the neighbour's pipe",
       [&](const fs::path& at) {
         ASSERT_EQ(as(kNeighbour, [&] { return std::to_string(::mkfifo(at.c_str(), 0666)); }), "0");
       },
       "不是普通文件"},
  };
  for (const Folder& folder : kFolders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(folder.name) + ", " + c.name);
      make_folder(folder);
      const fs::path at = out_ / "project.json";
      c.plant(at);
      const auto start = std::chrono::steady_clock::now();
      const std::string said = as(kUser, [&] {
        auto text = read_own_file(at);
        return text ? *text : "refused: " + text.error();
      });
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      if (std::string_view(c.read).starts_with("{"))
        EXPECT_EQ(said, c.read);
      else if (std::string_view(c.read) == "拒绝读取 ")
        EXPECT_TRUE(said.starts_with("refused: 拒绝读取 " + at.string() + ": ")) << said;
      else
        EXPECT_EQ(said, std::string("refused: ") + c.read);
      fs::remove(theirs);
    }
  }
}

// A file the caller made and kept (a download's part file) committed by the
// stager: what is at the target or at the file's own name decides; a refused
// commit leaves the caller's file at its name, and only a name the neighbour
// moved it to goes.
TEST_F(SharedFolder, AFileTheCallerHoldsIsCommittedLikeAStagedOne) {
  const fs::path part = out_ / "model.part", model = out_ / "model.bin";
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* said;  // "ok", or the start of the refusal
    std::vector<std::string> users;  // the user's names in the folder afterwards
    bool before_open = false;  // planted before the user opens the part's name
  } cases[] = {
      {"nothing at the target", [] {}, "ok", {"model.bin"}},
      {"the user's earlier model", [&] { make_file(model, kUser, 0600, "the earlier model"); }, "ok", {"model.bin"}},
      {"the neighbour's link to the secret at the target",
       [&] { ASSERT_EQ(as(kNeighbour, [&] { return std::to_string(::symlink(secret_.c_str(), model.c_str())); }), "0"); },
       "ok",
       {"model.bin"}},
      {"the neighbour's folder at the target",
       [&] { ASSERT_EQ(as(kNeighbour, [&] { return std::to_string(::mkdir(model.c_str(), 0777)); }), "0"); },
       "Is a directory",
       {"model.part"}},
      {"the neighbour's own file at the part's name, opened by the user",
       [&] {
         fs::remove(part);
         make_file(part, kNeighbour, 0666, "the neighbour's bytes");
       },
       "此处不是你自己的普通文件",
       {},
       true},
      {"the part moved away by the neighbour and a link put at its name",
       [&] {
         ASSERT_EQ(as(kNeighbour,
                      [&] {
                        return std::to_string(::rename(part.c_str(), (out_ / ".stolen").c_str()) +
                                              ::symlink(secret_.c_str(), part.c_str()));
                      }),
                   "0");
       },
       kStagedNameSwapped.data(),
       {}},
  };
  for (const Folder& folder : kFolders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(folder.name) + ", " + c.name);
      make_folder(folder);
      make_file(part, kUser, 0644, "the download");
      fs::remove(flags_ / "opened");
      fs::remove(flags_ / "planted");
      if (c.before_open) c.plant();
      // The user opens the part file, the neighbour acts, then the commit.
      std::string said;
      std::thread user([&] {
        said = as(kUser, [&] {
          const int fd = ::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
          testing::write_file(flags_ / "opened", "");
          for (int i = 0; i < 500 && !fs::exists(flags_ / "planted"); ++i) std::this_thread::sleep_for(10ms);
          UniqueFd dir(::open(out_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          auto staged = Stager::adopt_at(dir.fd, fd, "model.part", model);
          ::close(fd);
          return staged ? written(staged->commit(FileMode::Document)) : staged.error();
        });
      });
      for (int i = 0; i < 500 && !fs::exists(flags_ / "opened"); ++i) std::this_thread::sleep_for(10ms);
      if (!c.before_open) c.plant();
      testing::write_file(flags_ / "planted", "");
      user.join();
      if (std::string_view(c.said) == "ok") {
        EXPECT_EQ(said, "ok");
        struct stat st {};
        ASSERT_EQ(::lstat(model.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == kUser && st.st_nlink == 1u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(testing::read_file(model), "the download");
        EXPECT_EQ(testing::folder_contents(out_), (std::map<std::string, std::string>{{"model.bin", "the download"}}));
      } else {
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.users == std::vector<std::string>{"model.part"}) {
          EXPECT_EQ(testing::read_file(part), "the download");
        }
        if (c.before_open) {
          EXPECT_EQ(testing::read_file(part), "the neighbour's bytes");
        }
      }
      EXPECT_EQ(users_files_beside(), c.users);
      EXPECT_EQ(testing::read_file(secret_), "the user's own bytes");
      // The next start finds no note of the run.
      EXPECT_EQ(as(kUser, [] { return std::to_string(sweep_noted_outputs()); }), "0");
    }
  }
}

// The same cells on a file system without renameat2's flags (some network
// ones): this program runs them again with the flags failing as they do there.
TEST(NoRenameFlags, TheSharedFolderCellsHoldWithoutTheFlags) {
  if (std::getenv("QUORLE_UNDER_NO_RENAME_FLAGS")) {
    // The inner run: the flags really fail here.
    testing::TempDir dir;
    testing::write_file(dir / "a", "a");
    EXPECT_NE(::renameat2(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "b").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EINVAL);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const auto run = testing::run_program(
      {"/proc/self/exe", "--gtest_filter=SharedFolder.*:NoRenameFlags.*"},
      {{"LD_PRELOAD", QUORLE_NO_RENAME_FLAGS}, {"QUORLE_UNDER_NO_RENAME_FLAGS", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.out.substr(run.out.size() > 20000 ? run.out.size() - 20000 : 0);
  EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos);
}

}  // namespace
}  // namespace quorle::platform
