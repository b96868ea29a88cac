#include <gtest/gtest.h>

#include "integration/install_plugin.h"
#include "integration/tests/fixture.h"

namespace quorle::integration {
namespace {

using DavinciTest = UserFixture;

const std::string kNoResolve = "未检测到达芬奇解析(DaVinci Resolve)安装，请先安装达芬奇";

TEST_F(DavinciTest, DetectionTakesTheFirstCandidateOfItsKind) {
  const std::string exe = "Blackmagic Design/DaVinci Resolve/Resolve.exe";
  const fs::path config = appdata / "Blackmagic Design" / "DaVinci Resolve";
  struct Case {
    const char* what;
    std::vector<fs::path> present;  // files or folders made before detecting
    std::string program_files;      // ProgramFiles, when set
    std::string path, type;
  } cases[] = {
      {"nothing", {}, "", "未检测到达芬奇安装", "未安装"},
      {"only the configuration folder",
       {config},
       "",
       "已检测到配置目录: " + appdata.string() + "\\Blackmagic Design\\DaVinci Resolve",
       "已安装（自定义路径）"},
      {"drive D, x86 only",
       {drives / "D/Program Files (x86)" / exe, config},
       "",
       (drives / "D/Program Files (x86)" / exe).string(),
       "官网版本 (x86)"},
      {"ProgramFiles without Resolve, C: with it",
       {drives / "C/Program Files" / exe},
       (root / "pf").string(),
       (drives / "C/Program Files" / exe).string(),
       "官网版本"},
      {"ProgramFiles first",
       {root / "pf" / exe, drives / "C/Program Files (x86)" / exe},
       (root / "pf").string(),
       (root / "pf" / exe).string(),
       "官网版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drives);
    fs::remove_all(appdata);
    fs::remove_all(root / "pf");
    for (const auto& p : c.present) {
      if (p == config)
        fs::create_directories(p);
      else
        put(p.parent_path(), p.filename().string());
    }
    std::optional<ScopedEnv> pf;
    if (!c.program_files.empty()) pf.emplace("ProgramFiles", c.program_files);
    DavinciDetection d = detect_davinci_resolve();
    EXPECT_EQ(d.davinci_path, c.path);
    EXPECT_EQ(d.installation_type, c.type);
    Json status = davinci_plugin_status();
    EXPECT_EQ(status["davinci_installed"], c.type != "未安装");
    EXPECT_EQ(status["davinci_path"], c.path);
  }
}

TEST_F(DavinciTest, InstallingWithoutResolveCreatesNothing) {
  put(resources, "quorle.lua", "-- script");
  auto r = install_davinci_plugin();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoResolve);
  EXPECT_FALSE(fs::exists(appdata));
  Json status = davinci_plugin_status();
  EXPECT_EQ(status["plugin_installed"], false);
  EXPECT_EQ(status["platform"], "windows");
}

TEST_F(DavinciTest, InstallTwiceThenRemoveTwice) {
  put(drives / "E/Program Files/Blackmagic Design/DaVinci Resolve", "Resolve.exe");
  put(resources / "resources", "quorle.lua", "-- script");  // only in the subfolder: found on the second try
  const fs::path script = appdata / "Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility/quorle.lua";
  const std::string reply = "达芬奇插件安装成功！\n插件位置: " + script.string() +
                            "\n\n使用说明:\n1. 打开达芬奇解析(DaVinci Resolve)\n2. 在菜单栏选择 Workspace > "
                            "Scripts > Utility > quorle\n";
  EXPECT_EQ(install_davinci_plugin().value_or("?"), reply);
  write_file(script, "edited by the user");
  EXPECT_EQ(install_davinci_plugin().value_or("?"), reply);
  EXPECT_EQ(read_file(script), "-- script");
  EXPECT_EQ(davinci_plugin_status()["plugin_installed"], true);
  EXPECT_EQ(uninstall_davinci_plugin().value_or("?"), "达芬奇插件卸载成功！");
  EXPECT_EQ(uninstall_davinci_plugin().value_or("?"), "插件未安装或已被删除");
  EXPECT_TRUE(fs::is_directory(script.parent_path()));
}

TEST_F(DavinciTest, AMissingResourceNamesBothPlacesTried) {
  fs::create_directories(resources);
  auto r = resolve_bundled_resource("quorle.lua");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "资源文件不存在: quorle.lua\n尝试的路径:\n  1. " + (resources / "quorle.lua").string() +
                           "\n  2. " + (resources / "resources" / "quorle.lua").string());
  put(resources, "quorle.lua");
  put(resources / "resources", "quorle.lua");
  EXPECT_EQ(resolve_bundled_resource("quorle.lua").value_or("?"), resources / "quorle.lua");
}

}  // namespace
}  // namespace quorle::integration
