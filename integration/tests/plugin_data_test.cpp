#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "integration/install_plugin.h"
#include "integration/tests/fixture.h"

namespace quorle::integration {
namespace {

class PluginDataTest : public UserFixture {
 protected:
  const fs::path config = home / "Documents" / "quorle" / "plugin_data" / "config";
  void SetUp() override {
    for (const char* name : {"pr-plugin.json", "quorle.epr", "davinci-plugin.json"}) put(resources, name, name);
  }
  std::string done(const std::string& copied) const {
    return "plugin_data 初始化成功！\n复制的文件: " + copied + "\n目录: " + config.string();
  }
};

TEST_F(PluginDataTest, CopiesWhatIsMissingOrOutOfDate) {
  EXPECT_EQ(init_plugin_data().value_or("?"), done("pr-plugin.json, quorle.epr, davinci-plugin.json"));
  EXPECT_EQ(read_file(config / "quorle.epr"), "quorle.epr");
  EXPECT_EQ(init_plugin_data().value_or("?"), done(""));

  // A copy of another size is replaced; one of the same size but newer is the user's and stays.
  write_file(config / "quorle.epr", "changed by the user");
  write_file(config / "pr-plugin.json", "PR-PLUGIN.JSON");
  fs::last_write_time(config / "pr-plugin.json",
                      fs::last_write_time(resources / "pr-plugin.json") + std::chrono::hours(1));
  EXPECT_EQ(init_plugin_data().value_or("?"), done("quorle.epr"));
  EXPECT_EQ(read_file(config / "quorle.epr"), "quorle.epr");
  EXPECT_EQ(read_file(config / "pr-plugin.json"), "PR-PLUGIN.JSON");
  // A newer source of the same size is copied.
  fs::last_write_time(resources / "pr-plugin.json",
                      fs::last_write_time(config / "pr-plugin.json") + std::chrono::hours(1));
  EXPECT_EQ(init_plugin_data().value_or("?"), done("pr-plugin.json"));
}

// A copy replaces what lies under its name, never writes through a link
// there, and takes a new document's mode, not the bundled file's.
TEST_F(PluginDataTest, ACopyReplacesALinkAndTakesADocumentsMode) {
  const fs::path mine = home / "Documents" / "mine.txt";
  put(mine.parent_path(), "mine.txt", "the user's own longer text");
  fs::create_directories(config);
  fs::create_symlink(mine, config / "quorle.epr");
  ASSERT_EQ(::chmod((resources / "pr-plugin.json").c_str(), 06777), 0);
  const mode_t mask = ::umask(022);
  EXPECT_EQ(init_plugin_data().value_or("?"), done("pr-plugin.json, quorle.epr, davinci-plugin.json"));
  ::umask(mask);
  EXPECT_EQ(read_file(mine), "the user's own longer text");
  EXPECT_FALSE(fs::is_symlink(config / "quorle.epr"));
  EXPECT_EQ(read_file(config / "quorle.epr"), "quorle.epr");
  struct stat st {};
  ASSERT_EQ(::stat((config / "pr-plugin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PluginDataTest, MissingResourcesMakeAPartialOrAFailedReply) {
  fs::remove(resources / "quorle.epr");
  EXPECT_EQ(init_plugin_data().value_or("?"),
            "plugin_data 部分初始化成功\n已复制: pr-plugin.json, "
            "davinci-plugin.json\n失败: quorle.epr\n目录: " +
                config.string());
  // Nothing copied this time: the one failure is the whole reply.
  auto r = init_plugin_data();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "plugin_data 初始化失败\n失败的: quorle.epr");

  fs::remove_all(resources);
  r = init_plugin_data();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "plugin_data 初始化失败\n失败的: pr-plugin.json, quorle.epr, davinci-plugin.json");
}

}  // namespace
}  // namespace quorle::integration
