#include "platform/file_lock.h"

#include <fcntl.h>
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
#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;

// A writer killed between staging and rename leaves its temporary file; the
// next holder of the lock removes it, and nothing else.
TEST(FileLock, RemovesOnlyTheTemporariesOfItsTarget) {
  testing::TempDir dir;
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {".app.json.~quorle-Ab12Cd", true},    {".app.json.lock", false},
      {".app.json.~quorle-Ab12C", false},    {".app.json.~quorle-Ab-2Cd", false},
      {".app.json.~quorle-Ab12Cd.x", false}, {".store.json.~quorle-Ab12Cd", false},
      {"app.json.~quorle-Ab12Cd", false},    {"app.json", false},
      {".app.json.Ab12Cd", false},  // a user's name in the old form
  };
  for (const auto& c : cases) testing::write_file(dir / c.name, "x");
  {
    FileLock lock(dir / "app.json");
    EXPECT_TRUE(lock.held());
  }
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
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
    { FileLock lock(target); }
    EXPECT_FALSE(fs::exists(dir / temp)) << temp;
    EXPECT_EQ(testing::read_file(target), "{}");
  }
}

TEST(FileLock, AFolderThatCannotHoldTheLockFileIsNotLockedAndSaysWhy) {
  testing::TempDir dir;
  FileLock lock(dir / "missing" / "app.json");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.reason(), "无法打开锁文件 " + (dir / "missing" / ".app.json.lock").string() +
                               ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "missing"));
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
    EXPECT_EQ(held.reason(), "无法打开锁文件 " + lock.string() + ": not a regular file");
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

// A write killed half way leaves its temporary file beside the target; the
// next write of that kind into the folder removes it, and no other file: not
// another writer's that is still at work, nor one just made.
TEST(FileLock, AWriteSweepsTheTemporariesThatCutOffWritesOfItsKindLeft) {
  testing::TempDir dir;
  const std::vector<std::string> cut_off = {".film.srt.~quorle-Ab12Cd", ".other.srt.~quorle-zzzzzz"};
  const std::vector<std::string> kept = {".notes.txt.backup", ".film.srt.~quorle-toolongname",
                                         "film.srt.~quorle-Ab12Cd", ".film.srt.Ab12Cd"};
  for (const auto& name : cut_off) testing::write_file(dir / name, "half");
  for (const auto& name : kept) testing::write_file(dir / name, "the user's");
  fs::create_directories(dir / ".dir.srt.~quorle-Ab12Cd");
  std::string live;  // a writer slow at its work
  UniqueFd writing(create_replacement_temp(AT_FDCWD, dir / "live.srt", live));
  ASSERT_GE(writing.fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // what a cut-off write left is old
  testing::write_file(dir / ".new.srt.~quorle-Qw34Er", "just made");
  ASSERT_TRUE(write_file_no_links(dir / "export.srt", "1\n", false).ok());
  for (const auto& name : cut_off) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(testing::read_file(dir / name), "the user's") << name;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dir / ".new.srt.~quorle-Qw34Er"));
  EXPECT_TRUE(fs::is_directory(dir / ".dir.srt.~quorle-Ab12Cd"));
  EXPECT_EQ(testing::read_file(dir / "export.srt"), "1\n");
}

// The output a program like ffmpeg writes under a staged name: a later write of
// the same target removes what cut-off writes of it left, at once, and
// nothing else: not a live writer's, not one just made and not yet held, not
// another target's, not what is no regular file or not of the name's form.
TEST(FileLock, AWriteOfATargetSweepsItsCutOffStagedOutputs) {
  testing::TempDir dir;
  const fs::path target = dir / "out.mp4";
  std::string live;
  UniqueFd writing(create_replacement_temp(AT_FDCWD, target, live, ".mp4", 0644));
  ASSERT_GE(writing.fd, 0);
  EXPECT_TRUE(is_staged_output(fs::path(live).filename().string(), "out.mp4")) << live;
  struct stat st;
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const struct {
    const char* name;
    bool swept;
  } cases[] = {
      {".out.mp4.~quorle-Ab12Cd.mp4", true},  // a cut-off run's: nobody holds it
      {".out.mp4.~quorle-zzzzzz.mp4", true},      {".out.mp4.~quorle-Ab12Cd.mkv", false},  // not the target's extension
      {".out.mp4.~quorle-Ab12Cd", false},  // a replacement's temporary, the lock's sweep's
      {".out.mp4.~quorle-Ab1.mp4", false},        {".out.mp4.~quorle-Ab12C-.mp4", false},
      {"out.mp4.~quorle-Ab12Cd.mp4", false},      {".other.mp4.~quorle-Ab12Cd.mp4", false},  // another target's
      {".out.mp4.~quorle-Ab12Cd.mp4.mp4", false}, {".out.mp4.Ab12Cd.mp4", false},  // a user's name in the old form
  };
  for (const auto& c : cases) testing::write_file(dir / c.name, "half");
  testing::write_file(dir / ".out.mp4.~quorle-Fresh0.mp4", "");  // between a writer's create and its lock
  ASSERT_EQ(::chmod((dir / ".out.mp4.~quorle-Fresh0.mp4").c_str(), 0), 0);
  fs::create_directories(dir / ".out.mp4.~quorle-Folder.mp4");
  fs::create_symlink(dir / "elsewhere", dir / ".out.mp4.~quorle-Linked.mp4");
  testing::write_file(dir / "elsewhere", "the user's");
  sweep_cut_off_staged_outputs(target);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dir / ".out.mp4.~quorle-Fresh0.mp4"));
  EXPECT_TRUE(fs::is_directory(dir / ".out.mp4.~quorle-Folder.mp4"));
  EXPECT_TRUE(fs::is_symlink(dir / ".out.mp4.~quorle-Linked.mp4"));
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "the user's");
  // A file of mode 0 that nobody has held for a while is a writer's cut off between the two steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  sweep_cut_off_staged_outputs(target);
  EXPECT_FALSE(fs::exists(dir / ".out.mp4.~quorle-Fresh0.mp4"));
  EXPECT_TRUE(fs::exists(live));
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

}  // namespace
}  // namespace quorle::platform
