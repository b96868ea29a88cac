#include "platform/file_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/no_links.h"
#include "platform/stager.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;

// The one sweep, at each write into a folder: what cut-off writers left
// beside any target there goes, and nothing else does: not a live writer's
// staged file, not one between its create and its lock (mode 0, new), not a
// name a person types, not what is no regular file.
TEST(FileLock, AWriteSweepsWhatCutOffWritersLeftAndNothingElse) {
  testing::TempDir dir;
  const struct {
    const char* name;
    bool swept;
  } cases[] = {
      {".app.json.~quorle-Ab12Cd", true},
      {".store.json.~quorle-zzzzzz", true},   // another target's
      {".out.mp4.~quorle-Ab12Cd.mp4", true},  // an ffmpeg output's, with its target's extension
      {".app.json.lock", false},
      {".app.json.~quorle-Ab12C", false},
      {".app.json.~quorle-Ab-2Cd", false},
      {".app.json.~quorle-Ab12Cd.x", false},
      {".out.mp4.~quorle-Ab12Cd.mkv", false},  // not the target's extension
      {".out.mp4.~quorle-Ab12Cd.mp4.mp4", false},
      {".film.srt.~quorle-toolongname", false},
      {"app.json.~quorle-Ab12Cd", false},
      {"app.json", false},
      {".app.json.Ab12Cd", false},  // a user's name in the old form
      {".notes.txt.backup", false},
  };
  for (const auto& c : cases) testing::write_file(dir / c.name, "x");
  const fs::path fresh = dir / ".new.srt.~quorle-Fresh0";  // a writer by name between its create and its lock
  testing::write_file(fresh, "");
  ASSERT_EQ(::chmod(fresh.c_str(), 0), 0);
  fs::create_directories(dir / ".dir.srt.~quorle-Ab12Cd");
  testing::write_file(dir / "elsewhere", "the user's");
  fs::create_symlink(dir / "elsewhere", dir / ".ln.srt.~quorle-Linked");
  auto live = Stager::create(dir / "live.srt");  // a writer slow at its work
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_TRUE(replace_file(dir / "export.srt", "1\n", FileMode::Keep).ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_directory(dir / ".dir.srt.~quorle-Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(dir / ".ln.srt.~quorle-Linked"));
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "the user's");
  EXPECT_EQ(testing::read_file(dir / "export.srt"), "1\n");
  // A file of mode 0 that nobody has held for a while is a writer's cut off between the two steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_TRUE(write_file_no_links(dir / "export.srt", "2\n", false).ok());
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(live->path()));
}

// Both writers, the core's and the page's, killed while writing (the file size
// limit's signal ends them mid-write) leave a temporary file of the one name
// form: the sweep knows it and removes it.
TEST(FileLock, WhatAKilledWriterLeavesIsSweptWhicheverWriterItWas) {
  const std::string big(64 * 1024, 'x');
  const struct {
    const char* writer;
    std::function<void(const fs::path&)> write;
  } cases[] = {
      {"replace_file", [&](const fs::path& p) { (void)replace_file(p, big, FileMode::Keep); }},
      {"write_file_no_links", [&](const fs::path& p) { (void)write_file_no_links(p, big, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    testing::TempDir dir;
    const fs::path target = fs::canonical(dir.path()) / "project.json";
    testing::write_file(target, "{}");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &small);
      c.write(target);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 2u);  // the file and the cut-off temporary
    const std::string temp = left[0] == "project.json" ? left[1] : left[0];
    EXPECT_TRUE(is_replacement_temp(temp, "project.json")) << temp;
    ASSERT_TRUE(replace_file(dir / "other.json", "{}", FileMode::Keep).ok());
    EXPECT_FALSE(fs::exists(dir / temp)) << temp;
    EXPECT_EQ(testing::read_file(target), "{}");
  }
}

// The first cause is told: a folder the user may not write (the lock file
// cannot be made there, and then is not found either) says so, not "no such file".
TEST(FileLock, AFolderThatCannotHoldTheLockFileIsNotLockedAndSaysWhy) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "shut");
  ASSERT_EQ(::chown((dir / "shut").c_str(), 4242, 4242), ::geteuid() == 0 ? 0 : -1);
  ASSERT_EQ(::chmod((dir / "shut").c_str(), 0555), 0);
  const struct {
    const char* folder;
    const char* cause;
  } cases[] = {{"missing", "No such file or directory (os error 2)"}, {"shut", "Permission denied (os error 13)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    if (std::string_view(c.folder) == "shut" && ::geteuid() != 0) continue;  // root writes any folder: as 4242
    const std::string said = testing::run_as(4242, [&] {
      FileLock lock(dir / c.folder / "app.json");
      return lock.held() ? std::string("held") : lock.reason();
    });
    EXPECT_EQ(said, "无法打开锁文件 " + (dir / c.folder / ".app.json.lock").string() + ": " + c.cause);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "shut" / ".app.json.lock"));
}

// A lock that cannot be had is no lock: the writer learns why and holds nothing.
TEST(FileLock, ALockThatCannotBeHadSaysWhy) {
  testing::TempDir dir;
  const fs::path target = dir / "app.json", lock = dir / ".app.json.lock";
  {
    // Something else in the lock file's place, a named pipe: refused at once.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    FileLock held(target);
    EXPECT_FALSE(held.held());
    EXPECT_EQ(held.reason(), "无法打开锁文件 " + lock.string() + ": 不是普通文件");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    fs::remove(lock);
  }
  {
    // A lock file removed under its lock (a project's delete) while another writer waits on it.
    std::optional<FileLock> first(std::in_place, target);
    ASSERT_TRUE(first->held());
    std::optional<FileLock> second;
    std::thread waiter([&] { second.emplace(target); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove(lock);
    first.reset();
    waiter.join();
    EXPECT_FALSE(second->held());
    EXPECT_EQ(second->reason(), "锁文件已被删除: " + lock.string());
    EXPECT_FALSE(fs::exists(lock));  // and not made again in the folder
  }
}

// Under a bound, another process's lock held for a writer's moment is waited
// for without a word; one held past the bound is reported once and given up.
TEST(FileLock, ABoundedWaitSpeaksOnlyOfALongWaitAndEndsAtItsBound) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const fs::path target = dir / "app.json";
  std::vector<std::string> told;
  bound_lock_waits(LockWait{1500ms, [&](const fs::path& t) { told.push_back(t.string()); }});
  const struct {
    std::chrono::milliseconds held;
    bool got, timed_out;
  } cases[] = {{100ms, true, false}, {10s, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.count());
    told.clear();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open((dir / lock_file_name("app.json")).c_str(), O_RDWR | O_CREAT, 0600);
      ::flock(fd, LOCK_EX);
      (void)!::write(ready[1], "x", 1);
      std::this_thread::sleep_for(c.held);
      ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    {
      FileLock lock(target);
      EXPECT_EQ(lock.held(), c.got);
      EXPECT_EQ(lock.timed_out(), c.timed_out);
      if (c.timed_out) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_EQ(lock.reason(), "锁文件 " + (dir / ".app.json.lock").string() +
                                     " 被另一个程序占用，等待超时，未写入 " + target.string());
      }
    }
    EXPECT_EQ(told, c.timed_out ? std::vector<std::string>{target.string()} : std::vector<std::string>{});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  bound_lock_waits({});
}

// Another user's program holding the lock is named by the passwd database,
// so the user knows whom to ask; our own other program stays "another program".
TEST(FileLock, ALockHeldByAnotherUserNamesThatUser) {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path target = dir / "app.json", lock = dir / ".app.json.lock";
  bound_lock_waits(LockWait{300ms, {}});
  for (const uid_t holder_uid : {65534u, 4242u}) {
    SCOPED_TRACE(holder_uid);
    fs::remove(lock);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(holder_uid, holder_uid, holder_uid) != 0 ||
          ::setresuid(holder_uid, holder_uid, holder_uid) != 0)
        ::_exit(1);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
      ::flock(fd, LOCK_EX);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const std::string said = testing::run_as(4242, [&] { return FileLock(target).reason(); });
    const std::string who = holder_uid == 65534 ? "用户 nobody（uid 65534）的程序" : "另一个程序";
    EXPECT_EQ(said, "锁文件 " + lock.string() + " 被" + who + "占用，等待超时，未写入 " + target.string());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  bound_lock_waits({});
}

}  // namespace
}  // namespace quorle::platform
