// The small services the command-line runs share: options, the signed-in
// user, the current project and the default output folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli.h"
#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;

// Whitespace around the text is dropped, the ideographic space included, and letter case does not
// count. In the first five rows the fallback is the opposite of the wanted value, so a parser that
// ignored its input would fail there. The first row also shows that the flag outranks the text:
// true with "no" gives true. Empty text counts as not given and yields the fallback.
TEST(Options, BoolValues) {
  struct Case {
    std::optional<bool> flag;
    std::optional<std::string> text;
    bool fallback, want;
  } cases[] = {
      {true, "no", false, true},     {std::nullopt, " OFF\t", true, false}, {std::nullopt, "\u3000yes", false, true},
      {std::nullopt, "On", false, true}, {std::nullopt, "0", true, false},  {std::nullopt, "", true, true},
      {std::nullopt, "maybe", false, false}, {std::nullopt, "y", true, true}, {std::nullopt, std::nullopt, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool_option(c.flag, c.text, c.fallback), c.want) << c.text.value_or("-");
}

// The lookup trims first and then needs an exact match: one trailing "x" makes the name unknown.
// Unknown names come back trimmed but otherwise unchanged, and blank input comes back empty.
TEST(Options, ModelAliases) {
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {{"中英-v2-2026", "qwen3-asr-0.6b-q8_0"},
               {"\u3000多语种-增强-2026 ", "qwen3-asr-1.7b-q8_0"},
               {" whisper-large\n", "whisper-large"},
               {"中英-v2-2026x", "中英-v2-2026x"},
               {"  ", ""}};
  for (const auto& c : cases) EXPECT_EQ(resolve_model_alias(c.given), c.want) << c.given;
}

class Settings : public ::testing::Test {
 protected:
  Settings() { fs::create_directories(tmp_.path() / "data" / "com.quorle"); }
  void app_json(const std::string& text) { testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json", text); }

  testing::TempDir tmp_;
  // Reads tmp_ in its initialiser, so it must stay declared after it. The functions under test run
  // in this process and find app.json through this variable.
  testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(Settings, LoggedInUser) {
  struct Case {
    const char* app;  // null: no app.json
    // Compared as a prefix, because the parser's own detail follows the text in the last row. The
    // key is returned untrimmed: " k-1 " gives "OK  k-1 " with two spaces, while a key of blanks
    // only is refused.
    std::string want;
  } cases[] = {
      {R"({"user_session":{"user":{"key":" k-1 "}}})", "OK  k-1 "},
      {R"({"user_session":{"user":{"key":"  "}}})", "ERR 请先在quorle软件中完成用户登录"},
      {R"({"user_session":{"user":{"key":7}}})", "ERR 请先在quorle软件中完成用户登录"},
      {R"({"user_session":null})", "ERR 请先在quorle软件中完成用户登录"},
      {nullptr, "ERR 请先在quorle软件中完成用户登录"},
      {"{", "ERR 解析 app.json 文件失败: "},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so the null row really runs without one.
    fs::remove(tmp_.path() / "data" / "com.quorle" / "app.json");
    if (c.app) app_json(c.app);
    auto r = require_logged_in_user();
    const std::string got = r ? "OK " + *r : "ERR " + r.error();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST_F(Settings, CurrentProjectImport) {
  const fs::path project = tmp_.path() / "P";
  fs::create_directories(project);
  testing::write_file(tmp_.path() / "a.wav", "");
  struct Case {
    std::string app;
    // On success, the project's folder name and then the media path as passed in. The trailing
    // slash in the first row must not leave the name empty.
    std::string want;
  } cases[] = {
      {R"({"app_config":{"currentProject":")" + project.string() + R"(/"}})", "OK P " + (tmp_.path() / "a.wav").string()},
      {R"({"app_config":{"currentProject":" "}})", "ERR 请先打开 quorle 软件创建一个项目"},
      {R"({"app_config":{}})", "ERR 请先打开 quorle 软件创建一个项目"},
      {R"({"app_config":{"currentProject":"/"}})", "ERR 无效的项目路径: /"},
      {R"({"app_config":{"currentProject":")" + (tmp_.path() / "Q").string() + R"("}})",
       "ERR 项目目录不存在: " + (tmp_.path() / "Q").string()},
  };
  for (const auto& c : cases) {
    app_json(c.app);
    ::testing::internal::CaptureStdout();
    auto r = cli_current_project_path((tmp_.path() / "a.wav").string(), "T");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r ? "OK " + r->first + " " + r->second : "ERR " + r.error(), c.want);
  }
}

TEST_F(Settings, DefaultOutputFolder) {
  const fs::path media = tmp_.path() / "media" / "a.wav";
  const fs::path project = tmp_.path() / "P";
  app_json(R"({"app_config":{"currentProject":")" + project.string() + R"("}})");
  // An error turns into "?", which matches no path, so the check fails without reading a missing
  // value. The project folder does not exist yet, so the call has to create both levels.
  EXPECT_EQ(default_output_dir(media.string()).value_or("?"), (project / "transcriptions").string());
  EXPECT_TRUE(fs::is_directory(project / "transcriptions"));
  // A blank project and an unreadable app.json are not errors here: the folder goes beside the
  // media file instead.
  for (const char* app : {R"({"app_config":{"currentProject":""}})", "not json"}) {
    app_json(app);
    EXPECT_EQ(default_output_dir(media.string()).value_or("?"), (tmp_.path() / "media" / "transcriptions").string());
  }
  // app.json still holds "not json" from the loop, so the media path decides. Its parent is a
  // plain file, and making a folder below that fails with error 20.
  testing::write_file(tmp_.path() / "file", "x");
  EXPECT_EQ(default_output_dir((tmp_.path() / "file" / "a.wav").string()).error(),
            "无法创建输出目录: Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorle::cli
