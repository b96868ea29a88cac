#include "platform/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  auto dir = quorle::platform::private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / ("quorle-" + std::to_string(::getuid())));
  EXPECT_EQ(mode_of(*dir), 0700u);

  ::chmod(dir->c_str(), 0777);
  ASSERT_TRUE(quorle::platform::private_temp_dir().ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PrivateTempDir, RefusesALinkPlantedInItsPlace) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / ("quorle-" + std::to_string(::getuid())));
  auto dir = quorle::platform::private_temp_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("不属于当前用户"), std::string::npos);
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
