// The installer commands as the page calls them: the panel download with the
// test builds' file host and signing key, and the update commands that end
// the program, run in a child (the developer tool) so the test lives on.

#include "app/integration_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "platform/signature.h"
#include "testing/fixtures.h"
#include "testing/local_server.h"
#include "testing/run_program.h"
#include "testing/update_key.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;
using quorle::testing::write_script;

// A zip holding "a.txt" = "A", stored, written out field by field.
std::string one_file_zip() {
  std::string z;
  auto u16 = [&](unsigned v) { z += char(v & 255), z += char(v >> 8 & 255); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t crc = 0xD3D99E8B;  // CRC-32 of "A"
  auto sizes_and_name_length = [&] { u32(crc), u32(1), u32(1), u16(5), u16(0); };
  z += "PK\3\4";  // local header: version, flags, method (stored), time, date
  u16(10), u16(0), u16(0), u16(0), u16(0), sizes_and_name_length();
  z += "a.txtA";
  const auto directory = z.size();
  z += "PK\1\2";  // central entry: made by, version, flags, method, time, date
  u16(20), u16(10), u16(0), u16(0), u16(0), u16(0), sizes_and_name_length();
  u16(0), u16(0), u16(0), u32(0), u32(0);  // comment, disk, attributes, offset of the local header
  z += "a.txt";
  const auto directory_size = z.size() - directory;
  z += "PK\5\6";
  u16(0), u16(0), u16(1), u16(1), u32(uint32_t(directory_size)), u32(uint32_t(directory)), u16(0);
  return z;
}

class InstallerCommands : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv appdata{"APPDATA", (root / "appdata").string()};
  ScopedEnv registry{"QUORLE_REGISTRY_FILE", (root / "registry.json").string()};
  ScopedEnv key{"QUORLE_TEST_SIGNING_KEY", quorle::testing::test_update_pubkey()};
  AppContext app;

  void SetUp() override { manage_command_state(app.state); }

  // A program signed with the test key that leaves a marker when it runs.
  fs::path signed_marker_program(const std::string& name) {
    const std::string script = "#!/bin/sh\necho ran > '" + (root / (name + ".ran")).string() + "'\n";
    write_script(root / name, script);
    write_file(root / (name + ".sig"), quorle::testing::sign_with_test_key(script));
    return root / name;
  }
  bool ran(const std::string& name) {
    for (int i = 0; i < 200 && !fs::exists(root / (name + ".ran")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(root / (name + ".ran"));
  }
  quorle::testing::ProgramRun qdev(const std::string& command, const Json& args) {
    return quorle::testing::run_program({QDEV_PROGRAM, "invoke", command, json::dump(args)});
  }
};

TEST_F(InstallerCommands, ThePanelComesFromTheFileHostSettingAndIsCheckedWithTheSigningKey) {
  const std::string zip = one_file_zip();
  quorle::testing::LocalServer host;
  host.routes().Get("/quorle/com.quorle.zip",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(zip, "application/zip"); });
  host.routes().Get("/quorle/com.quorle.zip.sig", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(quorle::testing::sign_with_test_key(zip), "text/plain");
  });
  host.start();
  ScopedEnv file_host("QUORLE_TEST_FILE_HOST", host.url(""));
  const fs::path panel = root / "appdata" / "Adobe" / "CEP" / "extensions" / "com.quorle";
  EXPECT_EQ(call_command(app, "download_and_install_pr_plugin", Json::object()),
            "OK " + json::dump("PR 插件安装成功！\n插件目录: " + panel.string()));
  EXPECT_EQ(read_file(panel / "a.txt"), "A");

  // Another key: the same archive is refused.
  ScopedEnv other_key("QUORLE_TEST_SIGNING_KEY", platform::update_key_text(1, std::string(32, '\x11')));
  EXPECT_EQ(call_command(app, "download_and_install_pr_plugin", Json::object()), "ERR 插件签名校验失败: 签名验证失败");
}

TEST_F(InstallerCommands, RunInstallerLeavesTheProgramRunning) {
  const fs::path program = signed_marker_program("setup.sh");
  EXPECT_EQ(call_command(app, "run_installer", Json{{"path", program.string()}}), "OK null");
  EXPECT_TRUE(ran("setup.sh"));
  write_script(root / "unsigned.sh", "#!/bin/sh\n");
  EXPECT_EQ(call_command(app, "run_installer", Json{{"path", (root / "unsigned.sh").string()}}),
            "ERR Failed to run installer: signature check failed");
}

TEST_F(InstallerCommands, AWindowsUpdateEndsTheProgramWithoutAReply) {
  const fs::path program = signed_marker_program("update.sh");
  auto run = qdev("install_windows_update", Json{{"exePath", program.string()}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find("OK"), std::string::npos) << run.out;
  EXPECT_TRUE(ran("update.sh"));

  // A failure is an ordinary reply, and the program goes on.
  run = qdev("install_windows_update", Json{{"exePath", (root / "missing.exe").string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("ERR Failed to run installer: No such file or directory (os error 2)"), std::string::npos)
      << run.out;
}

TEST_F(InstallerCommands, AMacUpdateEndsTheProgramOnceTheNewApplicationIsOpened) {
  const fs::path bin = root / "bin", volume = root / "Volumes" / "quorle", apps = root / "Applications";
  fs::create_directories(bin);
  fs::create_directories(volume / "quorle.app");
  write_file(volume / "quorle.app" / "new", "new");
  write_script(bin / "hdiutil", "#!/bin/sh\n[ \"$1\" = attach ] && printf '/dev/disk2\\tApple_HFS\\t%s\\n' '" +
                                    volume.string() + "'\nexit 0\n");
  write_script(bin / "open", "#!/bin/sh\necho \"$1\" > '" + (root / "opened").string() + "'\n");
  fs::create_directories(root / "data" / "com.quorle");
  write_file(root / "data" / "com.quorle" / "app.json", json::dump(Json{{"applications_dir", apps.string()}}));
  fs::create_directories(apps);
  write_file(root / "update.dmg", "image");
  write_file(root / "update.dmg.sig", quorle::testing::sign_with_test_key("image"));

  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto run = qdev("install_mac_update", Json{{"dmgPath", (root / "update.dmg").string()}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("OK"), std::string::npos) << run.out;
  EXPECT_EQ(read_file(apps / "quorle.app" / "new"), "new");
  for (int i = 0; i < 200 && !fs::exists(root / "opened"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(root / "opened"), (apps / "quorle.app").string() + "\n");
}

}  // namespace
}  // namespace quorle::app
