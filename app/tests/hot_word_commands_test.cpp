#include "app/hot_word_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/state.h"
#include "app/tests/command_call.h"
#include "records/hot_word.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// The window's add of hot words, on a data folder of its own.
class MergeHotWords : public ::testing::Test {
 protected:
  MergeHotWords() { manage_command_state(app_.state); }

  fs::path file() const { return tmp_.path() / "data" / "com.quorle" / "hot_words.json"; }
  std::string merge(const std::string& lang, const Json& items) {
    return call_command(app_, "merge_hot_words_command", Json{{"lang", lang}, {"items", items}});
  }
  std::vector<HotWordEntry> entries() const { return read_hot_words_file(testing::read_file(file())).value(); }

  testing::TempDir tmp_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  testing::ScopedEnv home_{"HOME", tmp_.path().string()};
  AppContext app_;
};

TEST_F(MergeHotWords, MergesIntoTheFileAsItIsOnDisk) {
  // A missing file is made.
  EXPECT_EQ(merge("zh", Json::array({{{"word", "GPU"}, {"aliases", {"显卡"}}}})), R"(OK {"added":1,"total":1})");

  // Another writer's words stay; the language's entries fold into one, placed
  // last under the trimmed lower-case code.
  testing::write_file(file(), R"([{"lang": " ZH ", "hot_words": [{"word": "GPU", "aliases": ["显卡"]}]},
                                  {"lang": "en", "hot_words": [{"word": "Kubernetes"}]},
                                  {"lang": "zh", "hot_words": [{"word": "字幕"}]}])");
  const Json items =
      Json::array({{{"word", "GPU"}, {"pinyin", "g p u"}, {"first_letters", "gpu"}, {"aliases", {"图形卡", "显卡"}}},
                   {{"word", "张三"}, {"pinyin", "zhang1 san1"}, {"first_letters", "zs"}}});
  EXPECT_EQ(merge("ZH", items), R"(OK {"added":1,"total":3})");
  const std::vector<HotWordEntry> want = {
      {"en", {{"Kubernetes", "", "", {}}}},
      {"zh", {{"GPU", "g p u", "gpu", {"显卡", "图形卡"}}, {"字幕", "", "", {}}, {"张三", "zhang1 san1", "zs", {}}}},
  };
  EXPECT_EQ(entries(), want);

  // A file that does not read as hot words is kept as it is.
  testing::write_file(file(), R"({"lang": "zh"})");
  EXPECT_EQ(merge("zh", items).rfind("ERR 解析 hot_words.json 失败: ", 0), 0u);
  EXPECT_EQ(testing::read_file(file()), R"({"lang": "zh"})");
}

// The settings dialog's save of one language over the file as another program
// left it: words it did not touch stay, its removals and edits take effect.
TEST_F(MergeHotWords, DialogEditsLayOverTheFileAsItIsOnDisk) {
  // The dialog read {GPU, 字幕}; quorle-cli has added 命令行词 since.
  const std::string file_now = R"([{"lang": "en", "hot_words": [{"word": "Kubernetes"}]},
      {"lang": "zh", "hot_words": [{"word": "GPU", "aliases": ["显卡", "图形卡"]}, {"word": "字幕"},
                                   {"word": "命令行词", "aliases": ["别名"]}]}])";
  struct Case {
    const char* name;
    std::string lang;
    Json remove, items;
    std::string reply;
    std::vector<HotWordEntry> want;
  };
  const HotWordEntry en{"en", {{"Kubernetes", "", "", {}}}};
  const HotWordItem cli{"命令行词", "", "", {"别名"}};
  const std::vector<Case> cases = {
      {"an added word joins the one another program added",
       "zh", Json::array(), Json::array({{{"word", "窗口词"}, {"aliases", {"w"}}}}), R"(OK {"total":4})",
       {en, {"zh", {{"GPU", "", "", {"显卡", "图形卡"}}, {"字幕", "", "", {}}, cli, {"窗口词", "", "", {"w"}}}}}},
      {"an edited item replaces its word whole (a dropped alias stays dropped); a removed word goes",
       "zh", Json::array({"字幕"}), Json::array({{{"word", "GPU"}, {"pinyin", "g p u"}, {"aliases", {"显卡"}}}}),
       R"(OK {"total":2})", {en, {"zh", {{"GPU", "g p u", "", {"显卡"}}, cli}}}},
      {"a language the file lacks is added last", "ja", Json::array(), Json::array({{{"word", "字幕"}}}),
       R"(OK {"total":1})",
       {en, {"zh", {{"GPU", "", "", {"显卡", "图形卡"}}, {"字幕", "", "", {}}, cli}}, {"ja", {{"字幕", "", "", {}}}}}},
  };
  fs::create_directories(file().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(file(), file_now);
    EXPECT_EQ(call_command(app_, "edit_hot_words_command", Json{{"lang", c.lang}, {"remove", c.remove}, {"items", c.items}}),
              c.reply);
    EXPECT_EQ(entries(), c.want);
  }

  // A file that does not read as hot words is kept as it is.
  testing::write_file(file(), "[1]");
  EXPECT_EQ(call_command(app_, "edit_hot_words_command", Json{{"lang", "zh"}, {"remove", {"GPU"}}, {"items", Json::array()}})
                .rfind("ERR 解析 hot_words.json 失败: ", 0),
            0u);
  EXPECT_EQ(testing::read_file(file()), "[1]");
}

// quorle-cli's batch import and the window's add, 50 words each at the same
// time: every word of both is in the file.
TEST_F(MergeHotWords, TwoProgramsAddingAtOnceLoseNoWord) {
  constexpr int kEach = 50;
  std::thread cli([&] {
    for (int i = 0; i < kEach; ++i) {
      auto r = testing::run_child({QUORLE_BINARY_DIR "/cli/quorle-cli", "batch-add-hotwords", "-l", "zh", "--input",
                                   "cli" + std::to_string(i) + "=c" + std::to_string(i)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  });
  for (int i = 0; i < kEach; ++i) {
    const std::string word = "win" + std::to_string(i);
    EXPECT_EQ(merge("zh", Json::array({{{"word", word}, {"aliases", {"w"}}}})).rfind("OK ", 0), 0u);
  }
  cli.join();

  std::set<std::string> words;
  for (const auto& entry : entries())
    for (const auto& item : entry.hot_words) words.insert(item.word);
  EXPECT_EQ(words.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(words.count("cli" + std::to_string(i))) << i;
    EXPECT_TRUE(words.count("win" + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace quorle::app
