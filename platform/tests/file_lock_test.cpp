#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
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
      {".app.json.Ab12Cd", true},  {".app.json.lock", false},     {".app.json.Ab12C", false},
      {".app.json.Ab-2Cd", false}, {".app.json.Ab12Cd.x", false}, {".store.json.Ab12Cd", false},
      {"app.json.Ab12Cd", false},  {"app.json", false},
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

TEST(FileLock, AFolderThatCannotHoldTheLockFileIsNotLocked) {
  testing::TempDir dir;
  FileLock lock(dir / "missing" / "app.json");
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace quorle::platform
