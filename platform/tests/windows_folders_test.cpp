/*
 * Checks how Windows drive paths turn into local paths and how a Windows folder is chosen from the
 * environment. Both tests point `QUORLE_DRIVE_ROOT` at a temporary folder, so results depend on
 * the values set here and not on the machine.
 */
#include "platform/windows_folders.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;

// Only a single letter before the colon names a drive, so `CD:\x` keeps even its backslash. For
// real drives the letter is raised to upper case, and doubled or trailing separators vanish.
TEST(WindowsFolders, DrivePathsMapUnderTheDriveRoot) {
  TempDir dir;
  ScopedEnv root("QUORLE_DRIVE_ROOT", dir.path().string());
  const std::string r = dir.path().string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Program Files (x86)\\Common Files", r + "/C/Program Files (x86)/Common Files"},
      {"d:/Program Files/", r + "/D/Program Files"},
      {"E:\\a\\\\b", r + "/E/a/b"},
      {"F:", r + "/F"},
      {"/home/u/x", "/home/u/x"},  // a local path stays as it is
      {"CD:\\x", "CD:\\x"},
      {"relative\\name", "relative\\name"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_path(c.in).string(), c.out) << c.in;
}

TEST(WindowsFolders, VariablesWinOverTheLinuxCounterparts) {
  TempDir dir;
  ScopedEnv root("QUORLE_DRIVE_ROOT", dir.path().string());
  ScopedEnv home("HOME", (dir / "home").string());
  // With both XDG variables unset, the counterparts fall back to folders under `HOME`, as the
  // `.local/share` result shows.
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv appdata("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  ScopedEnv local("LOCALAPPDATA", nullptr);
  ScopedEnv profile("USERPROFILE", "");
  ScopedEnv pf("ProgramFiles", nullptr);
  ScopedEnv pf86("ProgramFiles(x86)", (dir / "pf86").string());

  const std::string r = dir.path().string();
  EXPECT_EQ(windows_folder(WindowsFolder::AppData).string(), r + "/C/Users/u/AppData/Roaming");
  EXPECT_EQ(windows_folder(WindowsFolder::LocalAppData).string(), r + "/home/.local/share");
  EXPECT_EQ(windows_folder(WindowsFolder::UserProfile).string(), r + "/home");  // empty counts as unset
  EXPECT_EQ(windows_folder(WindowsFolder::ProgramFiles).string(), r + "/C/Program Files");
  EXPECT_EQ(windows_folder(WindowsFolder::ProgramFilesX86).string(), r + "/pf86");
  // This variant has no fallback: it is empty for the same folder that `windows_folder` answered
  // above.
  EXPECT_FALSE(windows_folder_from_env(WindowsFolder::LocalAppData));
}

}  // namespace
}  // namespace quorle::platform
