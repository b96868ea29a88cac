#include "integration/cli_launcher.h"

#include <gtest/gtest.h>

#include "integration/tests/fixture.h"

namespace quorle::integration {
namespace {

namespace reg = platform::registry;

class LauncherTest : public UserFixture {
 protected:
  fs::path exe;
  const fs::path tool_dir = local / "Programs" / "quorle" / "bin";
  void SetUp() override { exe = put(resources / "binaries", "quorle-cli", "ELF"); }

  void seed_path(const reg::Value& value) {
    ASSERT_TRUE(hive().create_key("Environment").ok());
    ASSERT_TRUE(hive().set_value("Environment", value).ok());
  }
  reg::Value stored_path() {
    auto values = hive().read_key("Environment");
    EXPECT_TRUE(values.ok());
    const reg::Value* v = values ? reg::find_value(*values, "path") : nullptr;
    return v ? *v : reg::Value{"(none)", reg::Type::Binary, ""};
  }
};

TEST_F(LauncherTest, InstallTwiceAddsTheFolderOnceAndKeepsTheType) {
  seed_path({"Path", reg::Type::ExpandSz, " C:/x ;;%LOCALAPPDATA%\\y"});
  for (int run = 0; run < 2; ++run) {
    auto status = install_cli_launcher();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_TRUE(status->path_configured);
    EXPECT_EQ(status->target_path, exe.string());
    EXPECT_EQ(status->install_path, (tool_dir / "quorle-cli.cmd").string());
  }
  EXPECT_EQ(read_file(tool_dir / "quorle-cli.cmd"), "@echo off\r\n\"" + exe.string() + "\" %*\r\n");
  reg::Value path = stored_path();
  EXPECT_EQ(path.type, reg::Type::ExpandSz);
  EXPECT_EQ(path.data, "C:/x;%LOCALAPPDATA%\\y;" + tool_dir.string());

  auto removed = uninstall_cli_launcher();
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->installed);
  EXPECT_FALSE(removed->path_configured);
  EXPECT_TRUE(fs::is_directory(tool_dir));
  path = stored_path();
  EXPECT_EQ(path.type, reg::Type::ExpandSz);
  EXPECT_EQ(path.data, "C:/x;%LOCALAPPDATA%\\y");
  EXPECT_EQ(records::to_text(*removed), R"({"installed":false,"command_name":"quorle-cli","install_path":")" +
                                            (tool_dir / "quorle-cli.cmd").string() + R"(","target_path":")" +
                                            exe.string() + R"(","path_configured":false,"platform":"windows"})");
}

TEST_F(LauncherTest, APathValueThatIsNotTextIsLeftAlone) {
  seed_path(reg::dword_value("Path", 7));
  for (auto* run : {&install_cli_launcher, &uninstall_cli_launcher}) {
    auto r = (*run)();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "读取 Windows 用户环境变量失败: Path 的类型 REG_DWORD 不是文本");
    reg::Value path = stored_path();
    EXPECT_EQ(path.type, reg::Type::Dword);
    EXPECT_EQ(path.data, reg::dword_value("Path", 7).data);
  }
  EXPECT_FALSE(cli_tool_status().path_configured);
}

TEST_F(LauncherTest, WithoutAPathValueOneNamedPathIsMade) {
  ASSERT_TRUE(install_cli_launcher().ok());
  reg::Value path = stored_path();
  EXPECT_EQ(path.name, "Path");
  EXPECT_EQ(path.type, reg::Type::Sz);
  EXPECT_EQ(path.data, tool_dir.string());
}

TEST_F(LauncherTest, EntriesMatchTheFolderInTheirComparedForm) {
  std::string upper = tool_dir.string();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string entry;
    bool matches;
  } cases[] = {
      {tool_dir.string(), true},
      {tool_dir.string() + "\\\\", true},
      {upper, true},
      {"  " + tool_dir.string() + "/ ", true},
      {"%LOCALAPPDATA%\\Programs\\quorle\\bin", false},
      {tool_dir.string() + "/.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    seed_path({"PATH", reg::Type::Sz, "C:\\a;" + c.entry});
    EXPECT_EQ(cli_tool_status().path_configured, c.matches);
    ASSERT_TRUE(uninstall_cli_launcher().ok());
    EXPECT_EQ(stored_path().data, c.matches ? "C:\\a" : "C:\\a;" + c.entry);
    EXPECT_EQ(stored_path().name, "PATH");
  }
}

TEST_F(LauncherTest, TheExecutableIsLookedForInOrder) {
  // In one folder the first name wins; the resource folder comes before its binaries.
  put(resources / "binaries", "quorle-cli-x86_64-pc-windows-msvc.exe");
  EXPECT_EQ(locate_cli_binary(), resources / "binaries" / "quorle-cli-x86_64-pc-windows-msvc.exe");
  put(resources, "quorle-cli");
  EXPECT_EQ(locate_cli_binary(), resources / "quorle-cli");
  put(resources / "binaries", "quorle-cli.exe");
  EXPECT_EQ(locate_cli_binary(), resources / "quorle-cli");

  fs::remove_all(resources);
  EXPECT_FALSE(locate_cli_binary());
  EXPECT_EQ(cli_tool_status().target_path, "");
  auto r = install_cli_launcher();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "未找到命令行工具二进制，已尝试文件名: quorle-cli.exe, quorle-cli-x86_64-pc-windows-msvc.exe, "
            "quorle-cli");
  EXPECT_FALSE(fs::exists(registry_file));
}

TEST_F(LauncherTest, AnEnvironmentKeyThatCannotBeWrittenFailsTheInstall) {
  write_file(registry_file, R"({"keys": [{"path": "Environment", "denied": true}]})");
  auto r = install_cli_launcher();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "打开 Windows 用户环境变量失败: Access is denied. (os error 5)");
  // The launcher written before the failure stays.
  EXPECT_TRUE(fs::exists(tool_dir / "quorle-cli.cmd"));
}

}  // namespace
}  // namespace quorle::integration
