#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(FileLock, AFolderThatCannotHoldTheLockFileIsNotLocked) {
  testing::TempDir dir;
  FileLock lock(dir / "missing" / "app.json");
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace quorle::platform
