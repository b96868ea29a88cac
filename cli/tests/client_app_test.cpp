// quorle-cli in-process: command lines to typed subcommands, the files it
// shares with quorle, and the small rules of its transcription commands.

#include "cli/client_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "records/json.h"
#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

// For command lines that should parse. A failure is reported without stopping the test, so the
// fallback record is there to avoid reading an empty optional.
ClientCommand parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorle-cli");
  auto parsed = parse_command_line(args);
  EXPECT_FALSE(parsed.exit_code);
  EXPECT_TRUE(parsed.command);
  return parsed.command.value_or(InstalledModels{});
}

TEST(ClientGrammar, CommandLinesGiveTheirRecords) {
  // Just the file is set here, so the case also checks that omitted options keep the defaults of
  // the record.
  TimelineTranscribeArgs bare;
  bare.audio_file_path = "a.mp4";
  // Filled by position, while the matching command line gives its options in another order and
  // mixes short, long and "=" forms. The last value is the largest an unsigned 32-bit number can
  // hold.
  TimelineTranscribeArgs full{"n1", "pr", "b.wav", "", "m", "en", "yes", "1", 4294967295u};
  BatchTranscribeArgs batch;
  batch.files = {"a.mp4", "b.mov", "c.wav"};
  // Splitting at commas keeps empty pieces, the last one too: "a,,b," gives four files.
  BatchTranscribeArgs empties;
  empties.files = {"a", "", "b", ""};
  // A given zero is stored as zero and not taken for a missing option.
  empties.max_subtitle_length = 0;
  struct Case {
    std::vector<std::string> args;
    ClientCommand want;
  };
  const std::vector<Case> cases = {
      {{"transcribe", "-f", "a.mp4"}, bare},
      {{"transcribe", "-a", "1", "--from", "pr", "-n", "n1", "-o", "", "-m", "m", "-l", "en", "-w", "yes",
        "--audio-file-path=b.wav", "-s", "4294967295"},
       full},
      {{"batch-transcribe", "-f", "a.mp4,b.mov", "-f", "c.wav"}, batch},
      {{"batch-transcribe", "-f", "a,,b,", "-s", "0"}, empties},
      {{"manuscript-matching", "--manuscript-path", "m.txt", "-n", "demo", "-f", "true"},
       ManuscriptMatchingArgs{"m.txt", std::nullopt, "demo", "true"}},
      {{"format-draft", "-p", "d.txt"}, FormatDraftArgs{"d.txt"}},
      {{"batch-add-hotwords", "-l", "zh", "--input", "a,b"}, BatchAddHotwordsArgs{"zh", std::nullopt, "a,b"}},
      {{"get-project-srt-list"}, GetProjectSrtListArgs{}},
      {{"create-project", "-n", " x "}, CreateProjectArgs{" x "}},
      {{"delete-project"}, DeleteProjectArgs{}},
      {{"installed-models"}, InstalledModels{}},
      {{"get-hotwords"}, GetHotwords{}},
      {{"get-config"}, GetConfig{}},
      {{"get-project-list"}, GetProjectList{}},
  };
  for (const auto& c : cases) EXPECT_TRUE(parse(c.args) == c.want) << ::testing::PrintToString(c.args);
}

TEST(ClientGrammar, NoSubcommandAndParserExits) {
  auto none = parse_command_line({"quorle-cli"});
  // A bare program name is neither a command nor a reason to exit; what happens then is left to
  // the caller.
  EXPECT_FALSE(none.command);
  EXPECT_FALSE(none.exit_code);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto version = parse_command_line({"quorle-cli", "--version"});
  auto bad = parse_command_line({"quorle-cli", "get-config", "-x"});
  // Both parses run under one capture, so this also shows that the bad command line printed
  // nothing to stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quorle-cli 8.1.1\n");
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(version.exit_code, 0);
  // A usage error ends with 2, which tells it from the 0 of --version.
  EXPECT_EQ(bad.exit_code, 2);
}

// Values that do not match the grammar are refused by the record builder too.
TEST(ClientGrammar, RecordBuilderGuards) {
  // These calls skip the command-line parser and hand over a name and its values directly, so the
  // builder has to find unknown names and missing required values itself.
  EXPECT_EQ(parse_client_command("help", {}).error(), "the subcommand 'help' wasn't recognized");
  EXPECT_EQ(parse_client_command("transcribe", {{"from", {"cli"}}}).error(),
            "the following required argument was not provided: audio_file_path");
  EXPECT_EQ(parse_client_command("create-project", {}).error(),
            "the following required argument was not provided: name");
  EXPECT_TRUE(is_client_subcommand("get-project-srt-list"));
  // Subcommand names are matched with their case.
  EXPECT_FALSE(is_client_subcommand("Get-Config"));
}

TEST(ClientTranscribe, Flags) {
  // Surrounding blanks and case do not matter for the four accepted words: true, yes, on and 1.
  for (const char* t : {"TRUE", " yes ", "On", "1", "true"}) EXPECT_TRUE(parse_cli_flag(t)) << t;
  // Anything else means false and is no error, even words such as "y" or "enable".
  for (const char* t : {"y", "0", "", "false", "off", "enable"}) EXPECT_FALSE(parse_cli_flag(t)) << t;
}

// The run is named after the stem of the path. A blank stem, one that is not valid UTF-8 or an
// empty path falls back to "output". Blanks are tested for but not trimmed: " clip .mp3" gives "
// clip ".
TEST(ClientTranscribe, RunNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/show.final.mp4", "show.final"},
      {"a.wav", "a"},
      {"/m/.hidden", ".hidden"},
      {"/m/ .wav", "output"},
      {"/m/\xff.wav", "output"},
      {"", "output"},
      {"/m/", "m"},
      {" clip .mp3", " clip "},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(default_run_name(path), want) << path;
}

TEST(ClientTranscribe, Minutes) {
  // 90.5 / 60 = 1.5083, rounded to two places.
  EXPECT_EQ(format_minutes(90.5), "1.51");
  EXPECT_EQ(format_minutes(0), "0.00");
  EXPECT_EQ(format_minutes(600), "10.00");
}

// Leading markers, with blanks around them, collapse to a single one, so " quorle_error=
// quorle_error=X" prints quorle_error=X. A text that tells of a missing model is replaced whole,
// wherever those words stand. A marker further inside, or in capitals, is ordinary text and gets a
// marker put in front.
TEST(ClientTranscribe, ErrorReport) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" quorle_error= quorle_error=X", "quorle_error=X"},
      {"quorle_error=quorle_error=", "quorle_error="},
      {"/a.wav: 模型未找到: qwen", "quorle_error=请先到quorle软件中下载模型"},
      {"quorle_error=⚠️  未找到 Wav2Vec2 模型", "quorle_error=请先到quorle软件中下载模型"},
      {"没找到语音识别vad模型", "quorle_error=请先到quorle软件中下载模型"},
      {"a.wav: quorle_error=网络错误", "quorle_error=a.wav: quorle_error=网络错误"},
      {"QUORLE_ERROR=x", "quorle_error=QUORLE_ERROR=x"},
  };
  for (const auto& [text, want] : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    report_cli_error(text);
    // The same line goes to both streams.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), want + "\n") << text;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want + "\n") << text;
  }
}

class ClientFiles : public ::testing::Test {
 protected:
  // By the time this body runs the members exist, so the environment already points at the
  // temporary folder.
  ClientFiles() { fs::create_directories(data()); }
  fs::path data() const { return tmp_.path() / "com.quorle"; }
  // Takes raw text and not a document, so that tests can also write blank or broken files.
  void app_json(const std::string& text) { testing::write_file(data() / "app.json", text); }
  std::string print(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
    ::testing::internal::CaptureStdout();
    print_table(headers, rows);
    return ::testing::internal::GetCapturedStdout();
  }

  // Comes before data_, whose value is taken from its path.
  testing::TempDir tmp_;
  // Sends the code under test to the temporary folder, away from the app.json of whoever runs the
  // tests.
  testing::ScopedEnv data_{"XDG_DATA_HOME", tmp_.path().string()};
};

TEST_F(ClientFiles, AppJsonReads) {
  EXPECT_EQ(*client_read_app_json(), Json::object());  // no file
  EXPECT_FALSE(client_current_project());
  // Without a configured root, projects live in the data folder itself.
  EXPECT_EQ(*client_project_dir("demo"), data() / "demo");

  // A file of nothing but white space reads like a missing one.
  app_json(" \n\t\n");
  EXPECT_EQ(*client_read_app_json(), Json::object());
  app_json("[1]");
  // Valid JSON of the wrong kind is handed back as it is; the functions built on it find no
  // settings there and use their defaults.
  EXPECT_EQ(*client_read_app_json(), Json::array({1}));
  EXPECT_FALSE(client_current_project());
  EXPECT_EQ(*client_project_dir("demo"), data() / "demo");
  app_json("{\"a\":");
  EXPECT_TRUE(client_read_app_json().error().starts_with("解析 app.json 失败: ")) << client_read_app_json().error();
  // The read error is passed on. Falling back to the default root would look for projects in the
  // wrong place while the configured one cannot be read.
  EXPECT_EQ(client_project_dir("demo").error(), client_read_app_json().error());
  fs::remove(data() / "app.json");
  // A folder in place of the file makes the read itself fail, also for root, whom file permissions
  // would not stop.
  fs::create_directories(data() / "app.json");
  EXPECT_TRUE(client_read_app_json().error().starts_with("读取 app.json 失败: ")) << client_read_app_json().error();
}

TEST_F(ClientFiles, ProjectsOfAppJson) {
  struct Case {
    Json config;
    std::optional<std::string> current, name;
    fs::path root;
  };
  // The root is trimmed, and a blank or non-text setting counts as unset. The current project is
  // returned as written, so "/p/x/" keeps its slash while its name is x, and "/" is a current
  // project without a name.
  const std::vector<Case> cases = {
      {{{"projectDirectory", "  /work/Projects  "}, {"currentProject", "/work/Projects/demo"}},
       "/work/Projects/demo",
       "demo",
       "/work/Projects"},
      {{{"projectDirectory", "   "}, {"currentProject", "   "}}, std::nullopt, std::nullopt, data()},
      {{{"projectDirectory", 3}, {"currentProject", "/"}}, "/", std::nullopt, data()},
      {{{"currentProject", "/p/x/"}}, "/p/x/", "x", data()},
  };
  for (const auto& c : cases) {
    app_json(json::dump(Json{{"app_config", c.config}}));
    EXPECT_EQ(client_current_project(), c.current) << c.config;
    EXPECT_EQ(client_current_project_name(), c.name) << c.config;
    EXPECT_EQ(*client_project_dir("demo"), c.root / "demo") << c.config;
  }
  // Names that would reach the root itself or above it.
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(client_project_dir(bad)) << bad;
}

TEST_F(ClientFiles, AppJsonWriteIsSortedIndentedAndWhole) {
  // Neither level of the input is sorted, so the text below shows that nested objects are ordered
  // too. Empty containers stay on one line and no newline ends the file.
  ASSERT_TRUE(client_write_app_json(*json::parse(R"({"b":1,"a":{"d":1,"c":2},"e":[],"f":{}})")));
  EXPECT_EQ(testing::read_file(data() / "app.json"),
            "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1,\n  \"e\": [],\n  \"f\": {}\n}");

  // A reader running beside the writer only ever sees a whole document.
  Json big = Json::object();
  // Over 100 KB of text, so that a file written in place would be seen half done.
  for (int i = 0; i < 2000; ++i) big["key" + std::to_string(i)] = std::string(40, 'x');
  const Json small{{"k", 1}};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads as fast as it can for as long as the writer runs. An empty or cut-off file fails to
  // parse and is counted.
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      if (!fs::exists(data() / "app.json", ec)) continue;
      if (!json::parse(testing::read_file(data() / "app.json"))) ++torn;
    }
  });
  // Alternates long and short documents: a short one written over a long one without replacing the
  // file could leave the old tail behind.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(client_write_app_json(i % 2 ? small : big));
  // Must be set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(ClientFiles, AppJsonWriteFailure) {
  testing::write_file(tmp_.path() / "file", "x");
  // The data home is now a plain file, so no folder can be made below it. This hides the setting
  // of the fixture inside the test.
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp_.path() / "file").string()};
  EXPECT_TRUE(client_write_app_json(Json::object()).error().starts_with("创建 app.json 目录失败: "));
}

// The ends are trimmed first, then each character that does not suit a folder name becomes one
// underscore, with no merging: the four characters after y give four. A blank name ends up empty,
// which callers have to refuse.
TEST_F(ClientFiles, ProjectNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" a/b:c ", "a_b_c"}, {"   ", ""}, {"<x>|\"y\"?*\\", "_x___y____"},
      // White space folds as the page folds it, so both make one folder.
      {"我的 项目", "我的_项目"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_project_name(in), want) << in;
}

TEST_F(ClientFiles, HotWords) {
  EXPECT_EQ(client_hot_words_path(), data() / "hot_words.json");
  // No file and a blank file both mean an empty list, not an error.
  EXPECT_TRUE(client_read_hot_words()->empty());
  testing::write_file(data() / "hot_words.json", "\n  ");
  EXPECT_TRUE(client_read_hot_words()->empty());
  // The unknown key "extra" is ignored, so a file with additional fields can still be read.
  testing::write_file(data() / "hot_words.json", R"([{"lang":"zh","hot_words":[{"word":"剪映","extra":1}]}])");
  auto entries = client_read_hot_words();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->at(0).hot_words.at(0).word, "剪映");
  // One language object without the enclosing array is refused.
  testing::write_file(data() / "hot_words.json", R"({"lang":"zh"})");
  EXPECT_TRUE(client_read_hot_words().error().starts_with("解析 hot_words.json 失败: "));
}

TEST_F(ClientFiles, SrtWalk) {
  const fs::path p = tmp_.path() / "P";
  fs::create_directories(p / "sub");
  // The extension is compared without case. A file called srt or .srt has no extension, and .bak
  // or .srtx is a different one.
  for (const char* f : {"x.SRT", "sub/y.srt", "z.srt.bak", "srt", ".srt", "w.srtx"}) testing::write_file(p / f, "");
  fs::create_directory_symlink(p, p / "sub" / "loop");  // a link back up the tree
  std::vector<fs::path> found;
  ASSERT_TRUE(collect_srt_files(p, found));
  // Directory order is not fixed, hence the sort. Following the link would loop or list y.srt a
  // second time under another path.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{p / "sub" / "y.srt", p / "x.SRT"}));

  const fs::path gone = tmp_.path() / "gone";
  // The error carries the folder and the system's own words for the failure.
  EXPECT_EQ(collect_srt_files(gone, found).error(),
            "读取目录失败 " + gone.string() + ": No such file or directory (os error 2)");
}

TEST_F(ClientFiles, Table) {
  // Widths count characters, not bytes: the three-character header is padded by nine to the twelve
  // of projectCount, where its UTF-8 form would already take nine bytes. The rule below has one
  // dash more than the column, for the blank before the bar.
  EXPECT_EQ(print({"配置项", "值"}, {{"a", "-"}, {"projectCount", "3"}}),
            "配置项          | 值\n"
            "-------------+--\n"
            "a            | -\n"
            "projectCount | 3\n");
  EXPECT_EQ(print({"k", "v"}, {{"long", "x"}}), "k    | v\n-----+--\nlong | x\n");
  // Blank text shows as a dash; other text keeps its blanks.
  EXPECT_EQ(display_or_dash(" "), "-");
  EXPECT_EQ(display_or_dash(" a "), " a ");
}

}  // namespace
}  // namespace quorle::cli
