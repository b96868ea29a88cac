#include "platform/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>

#include "testing/fixtures.h"

namespace fs = std::filesystem;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PrivateTempDir, IsCreatedPrivateAndRepairedWhenOpen) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  const fs::path base = tmp.path() / ("quorle-" + std::to_string(::getuid()));
  auto dir = quorle::platform::private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, base / ("run-" + std::to_string(::getpid())));
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);

  ::chmod(base.c_str(), 0777);
  ASSERT_TRUE(quorle::platform::private_temp_dir().ok());
  EXPECT_EQ(mode_of(base), 0700u);
  quorle::platform::remove_own_temp_dir();
  EXPECT_FALSE(fs::exists(*dir));
}

// A process that ends without cleaning up (killed, or ended mid-run) leaves
// its run folder; the next start removes it, and never a live process's.
TEST(PrivateTempDir, AStartRemovesWhatEndedProcessesLeft) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  const fs::path base = tmp.path() / ("quorle-" + std::to_string(::getuid()));
  // A child makes its folder and a file in it, says so, then waits to be killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto dir = quorle::platform::private_temp_dir();
    if (dir) quorle::testing::write_file(*dir / "prepared.wav", "audio");
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const fs::path theirs = base / ("run-" + std::to_string(child));
  ASSERT_TRUE(fs::exists(theirs / "prepared.wav"));
  // Loose files of earlier versions, and a folder that lost its lock file.
  const fs::path loose = base / "quorle_normalize_sidecar_0123456789abcdef.wav";
  const fs::path fresh = base / "quorle_normalize_cli_0123456789abcdef.wav";
  quorle::testing::write_file(loose, "old");
  quorle::testing::write_file(fresh, "an earlier version may be using it");
  fs::last_write_time(loose, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directories(base / "run-999999999");
  fs::create_directories(base / "quorle_cache");
  quorle::testing::write_file(base / "run-999999999" / "chunk.wav", "old");
  quorle::testing::write_file(base / "quorle_cache" / "model.bin", "kept");
  auto own = quorle::platform::private_temp_dir();
  ASSERT_TRUE(own.ok());
  quorle::testing::write_file(*own / "mine.wav", "in use");

  EXPECT_EQ(quorle::platform::sweep_stale_temp_dirs(), 2);
  EXPECT_TRUE(fs::exists(theirs / "prepared.wav"));  // alive
  EXPECT_TRUE(fs::exists(*own / "mine.wav"));
  EXPECT_TRUE(fs::exists(base / "quorle_cache" / "model.bin"));
  EXPECT_FALSE(fs::exists(base / "run-999999999"));
  EXPECT_FALSE(fs::exists(loose));
  EXPECT_TRUE(fs::exists(fresh));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(quorle::platform::sweep_stale_temp_dirs(), 1);
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_FALSE(fs::exists(base / ("run-" + std::to_string(child) + ".lock")));
  EXPECT_TRUE(fs::exists(*own / "mine.wav"));
  quorle::platform::remove_own_temp_dir();
}

// Files a run writes outside its run folder go with it on SIGINT and SIGTERM;
// one it no longer names (renamed into place) stays.
TEST(PrivateTempDir, SignalsRemoveTheFilesNamedForThem) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    const fs::path staged = tmp / ".out.wav.Ab12Cd.wav", done = tmp / "out.wav";
    const pid_t child = ::fork();
    if (child == 0) {
      quorle::platform::remove_own_temp_dir_on_signals();
      quorle::testing::write_file(staged, "half");
      quorle::testing::write_file(done, "whole");
      quorle::platform::remove_on_signals(staged);
      quorle::platform::forget_on_signals(quorle::platform::remove_on_signals(done));
      ::raise(sig);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(quorle::testing::read_file(done), "whole");
  }
}

// Another user who makes <TMPDIR>/quorle-<uid> first (a folder, a link) does
// not stop the runs: what is theirs stays untouched, and the base is the
// user's runtime folder when it is only ours, else a fresh folder of our own
// that every later process settles on too. Leftovers there are swept.
TEST(PrivateTempDir, ANameAnotherUserTookFirstIsLeftAndTheRunsGoElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const uid_t nobody = 65534;
  enum Planted { Folder, Link };
  enum Runtime { None, Private, Shared, Theirs };
  const struct {
    const char* name;
    Planted planted;
    Runtime runtime;
    bool in_runtime;
  } cases[] = {
      {"their folder, no runtime folder", Folder, None, false},
      {"their link, no runtime folder", Link, None, false},
      {"their folder, our runtime folder", Folder, Private, true},
      {"their link, our runtime folder", Link, Private, true},
      {"their folder, a runtime folder others may enter", Folder, Shared, false},
      {"their folder, their runtime folder", Folder, Theirs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, runtime;
    ScopedEnv env("TMPDIR", tmp.path().string());
    const std::string runtime_path = runtime.path().string();
    ScopedEnv run_env("XDG_RUNTIME_DIR", c.runtime == None ? nullptr : &runtime_path);
    ::chmod(runtime.path().c_str(), c.runtime == Shared ? 0755 : 0700);
    if (c.runtime == Theirs) {
      ASSERT_EQ(::chown(runtime.path().c_str(), nobody, nobody), 0);
    }
    const fs::path taken = tmp / ("quorle-" + std::to_string(::getuid())), theirs = tmp / "theirs";
    quorle::testing::take_private_temp_name(tmp.path(), nobody, c.planted == Link);

    // An earlier process chose the base; this one finds the same.
    int chosen[2];
    ASSERT_EQ(::pipe(chosen), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto dir = quorle::platform::private_temp_dir();
      if (dir) quorle::testing::write_file(*dir / "prepared.wav", "audio");
      const std::string said = dir ? dir->parent_path().string() : "";
      (void)!::write(chosen[1], said.data(), said.size());
      ::_exit(0);  // cut off, as a killed run: its folder stays
    }
    ::close(chosen[1]);
    std::string earlier;
    char buf[512];
    for (ssize_t n; (n = ::read(chosen[0], buf, sizeof buf)) > 0;) earlier.append(buf, std::size_t(n));
    ::close(chosen[0]);
    ::waitpid(child, nullptr, 0);

    auto base = quorle::platform::private_temp_base();
    ASSERT_TRUE(base.ok()) << base.error();
    EXPECT_EQ(base->string(), earlier);
    if (c.in_runtime) {
      EXPECT_EQ(*base, runtime.path() / "quorle");
    } else {
      EXPECT_EQ(base->parent_path(), tmp.path());
      EXPECT_TRUE(base->filename().string().starts_with("quorle-" + std::to_string(::getuid()) + "-"));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(base->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto dir = quorle::platform::private_temp_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->parent_path(), *base);

    EXPECT_EQ(quorle::platform::sweep_stale_temp_dirs(), 1);  // the cut-off process's folder
    EXPECT_FALSE(fs::exists(*base / ("run-" + std::to_string(child))));
    EXPECT_TRUE(fs::exists(*dir));
    ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.planted == Link);
    EXPECT_TRUE(fs::is_empty(theirs));
    if (c.planted == Folder) {
      EXPECT_TRUE(fs::is_empty(taken));
    }
    quorle::platform::remove_own_temp_dir();
  }
}

TEST(CreateExclusive, NeverOpensWhatIsAlreadyThere) {
  TempDir tmp;
  auto fd = quorle::platform::create_exclusive(tmp / "a.wav");
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(mode_of(tmp / "a.wav"), 0600u);
  EXPECT_FALSE(quorle::platform::create_exclusive(tmp / "a.wav").ok());
  // A dangling link would otherwise let someone choose where we write.
  fs::create_symlink(tmp / "target", tmp / "b.wav");
  EXPECT_FALSE(quorle::platform::create_exclusive(tmp / "b.wav").ok());
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

TEST(UniqueStamp, DiffersWithinOneSecondAndCarriesThePid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(quorle::platform::unique_stamp());
  EXPECT_EQ(seen.size(), 100u);
  std::string pid = std::to_string(::getpid());
  EXPECT_NE(seen.begin()->find('_' + pid + '_'), std::string::npos);
}

}  // namespace
