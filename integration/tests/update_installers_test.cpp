#include "integration/update_installers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "integration/tests/fixture.h"
#include "testing/update_key.h"

namespace quorle::integration {
namespace {

using quorle::testing::sign_with_test_key;
using quorle::testing::test_update_pubkey;

// A file and its signature beside it.
fs::path signed_file(const fs::path& path, const std::string& bytes, const std::string& signed_bytes) {
  write_file(path, bytes);
  write_file(fs::path(path.string() + ".sig"), sign_with_test_key(signed_bytes));
  return path;
}

bool wait_for(const fs::path& file) {
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(file);
}

TEST(SaveDownloadedFile, MakesFoldersAndReplacesTheWholeFile) {
  TempDir dir;
  const fs::path file = dir / "a/b/setup.exe";
  ASSERT_TRUE(save_downloaded_file(file, {1, 2, 255}).ok());
  EXPECT_EQ(read_file(file), "\x01\x02\xff");
  ASSERT_TRUE(save_downloaded_file(file, {}).ok());
  EXPECT_EQ(read_file(file), "");
  write_file(dir / "blocker", "a file");
  auto r = save_downloaded_file(dir / "blocker" / "x", {1});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to create directory: ")) << r.error();
}

TEST(RunInstaller, StartsOnlyASignedProgramAndLivesOn) {
  TempDir dir;
  const std::string script = "#!/bin/sh\necho ran > '" + (dir / "marker").string() + "'\n";
  const fs::path good = dir / "good.sh";
  write_script(good, script);
  write_file(fs::path(good.string() + ".sig"), sign_with_test_key(script));
  ASSERT_TRUE(run_installer(good, test_update_pubkey()).ok());
  EXPECT_TRUE(wait_for(dir / "marker"));

  struct Case {
    const char* what;
    std::optional<std::string> signature;  // none: no .sig file
  } cases[] = {{"unsigned", std::nullopt}, {"signed other bytes", sign_with_test_key(script + "#")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bad = dir / "bad.sh";
    write_script(bad, "#!/bin/sh\necho ran > '" + (dir / "bad-marker").string() + "'\n");
    fs::remove(dir / "bad.sh.sig");
    if (c.signature) write_file(dir / "bad.sh.sig", *c.signature);
    auto r = run_installer(bad, test_update_pubkey());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to run installer: signature check failed");
  }
  // A bare name is the checked file in the working folder, never a namesake on PATH.
  const std::string local = "#!/bin/sh\necho ran > '" + (dir / "local-marker").string() + "'\n";
  write_script(dir / "quorle-setup", local);
  write_file(dir / "quorle-setup.sig", sign_with_test_key(local));
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "quorle-setup", "#!/bin/sh\necho ran > '" + (dir / "path-marker").string() + "'\n");
  {
    ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    auto bare = run_installer("quorle-setup", test_update_pubkey());
    fs::current_path(cwd);
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_TRUE(wait_for(dir / "local-marker"));
  }

  auto missing = run_installer(dir / "nothing.exe", test_update_pubkey());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to run installer: No such file or directory (os error 2)");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir / "bad-marker"));
  EXPECT_FALSE(fs::exists(dir / "path-marker"));
}

TEST(MountPoint, IsTheLastFieldOfTheFirstVolumeLine) {
  struct Case {
    std::string out;
    std::optional<std::string> mount;
  } cases[] = {
      {"/dev/disk4\tGUID_partition_scheme\t\n/dev/disk4s1\tApple_HFS\t/Volumes/quorle 8.2\n", "/Volumes/quorle 8.2"},
      {"/Volumes/x has no tab\n/dev/disk1\t/Volumes/y\n", "/Volumes/x has no tab"},
      {"a\tb\t /Volumes/q \t/Volumes/last one", "/Volumes/last one"},
      {"/dev/disk4\tGUID_partition_scheme\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_point_of(c.out), c.mount) << c.out;
}

// The macOS tools as scripts on PATH: each logs its call; hdiutil mounts a
// folder of ours, cp and open do what the test asks.
class MacUpdateTest : public UserFixture {
 protected:
  const fs::path bin = root / "bin", log = root / "calls.log", volume = root / "Volumes" / "quorle 8.2",
                 apps = root / "Applications";
  std::optional<ScopedEnv> path_env;

  void SetUp() override {
    fs::create_directories(bin);
    fake_hdiutil(
        "if [ \"$1\" = attach ]; then printf '/dev/disk4\\tGUID_partition_scheme\\t\\n"
        "/dev/disk4s1\\tApple_HFS\\t%s\\n' '" +
        volume.string() + "'; fi");
    fake_cp("exec /bin/cp \"$@\"");
    write_script(bin / "open", "#!/bin/sh\necho \"open $*\" >> '" + log.string() + "'\n");
    path_env.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    put(root / "data" / "com.quorle", "app.json", R"({"applications_dir": ")" + apps.string() + "\"}");
    put(apps / "quorle.app", "old.txt", "old");
    put(volume / "quorle.app" / "Contents", "new.txt", "new");
  }
  void fake_hdiutil(const std::string& body) {
    write_script(bin / "hdiutil", "#!/bin/sh\necho \"hdiutil $*\" >> '" + log.string() + "'\n" + body + "\n");
  }
  void fake_cp(const std::string& body) {
    write_script(bin / "cp", "#!/bin/sh\necho \"cp $*\" >> '" + log.string() + "'\n" + body + "\n");
  }
  fs::path dmg() { return signed_file(root / "update.dmg", "image", "image"); }
  std::string calls() { return fs::exists(log) ? read_file(log) : ""; }
  std::vector<std::string> apps_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(MacUpdateTest, CopiesThenSwapsThenOpens) {
  auto r = install_mac_update(dmg(), test_update_pubkey());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(files_below(apps), std::vector<std::string>{"quorle.app/Contents/new.txt"});
  EXPECT_EQ(apps_entries(), std::vector<std::string>{"quorle.app"});
  const std::string log_text = calls();
  EXPECT_NE(log_text.find("hdiutil attach " + (root / "update.dmg").string() + " -nobrowse\n"), std::string::npos);
  EXPECT_NE(log_text.find("hdiutil detach " + volume.string() + "\n"), std::string::npos);
  // open was started without waiting for it.
  const std::string opened = "open " + (apps / "quorle.app").string() + "\n";
  for (int i = 0; i < 200 && calls().find(opened) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(calls().find(opened), std::string::npos);
}

TEST_F(MacUpdateTest, AFailedCopyKeepsTheInstalledApplication) {
  // cp leaves half a bundle behind and fails.
  fake_cp("mkdir -p \"$3/Contents\"; exit 1");
  auto r = install_mac_update(dmg(), test_update_pubkey());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to install application");
  EXPECT_EQ(files_below(apps), std::vector<std::string>{"quorle.app/old.txt"});
  EXPECT_EQ(apps_entries(), std::vector<std::string>{"quorle.app"});
  EXPECT_NE(calls().find("hdiutil detach"), std::string::npos);
  EXPECT_EQ(calls().find("open "), std::string::npos);
}

TEST_F(MacUpdateTest, ABundleOfAnotherNameIsInstalledAsQuorle) {
  fs::rename(volume / "quorle.app", volume / "Quorle Beta.app");
  ASSERT_TRUE(install_mac_update(dmg(), test_update_pubkey()).ok());
  EXPECT_EQ(files_below(apps), std::vector<std::string>{"quorle.app/Contents/new.txt"});
}

TEST_F(MacUpdateTest, FailuresBeforeTheCopy) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    bool mounted;  // hdiutil attach ran
  } cases[] = {
      {"unsigned image", [&] { fs::remove(root / "update.dmg.sig"); }, "Failed to mount DMG: signature check failed",
       false},
      {"image signed over other bytes", [&] { signed_file(root / "update.dmg", "image", "other"); },
       "Failed to mount DMG: signature check failed", false},
      {"attach fails", [&] { fake_hdiutil("exit 1"); }, "Failed to mount DMG", true},
      {"no volume line", [&] { fake_hdiutil("echo /dev/disk4"); }, "Could not find mount point", true},
      {"no application", [&] { fs::remove_all(volume / "quorle.app"); }, "No application found in DMG", true},
  };
  const std::string hdiutil = read_file(bin / "hdiutil");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dmg();
    fs::remove(log);
    write_script(bin / "hdiutil", hdiutil);
    c.arrange();
    auto r = install_mac_update(image, test_update_pubkey());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(calls().find("hdiutil attach") != std::string::npos, c.mounted);
    EXPECT_EQ(files_below(apps), std::vector<std::string>{"quorle.app/old.txt"});
  }
  EXPECT_NE(calls().find("hdiutil detach " + volume.string()), std::string::npos);  // after "no application"

  ScopedEnv no_tools("PATH", (root / "empty").string());
  auto r = install_mac_update(dmg(), test_update_pubkey());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to mount DMG: ") &&
              r.error() != "Failed to mount DMG: signature check failed")
      << r.error();
}

}  // namespace
}  // namespace quorle::integration
