// The setup hook: how the timeline run's options are read, the hot-word file,
// and the command-line runs of the real program without a display.

#include "app/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/child_process.h"

using namespace quorle::app;
namespace fs = std::filesystem;
using quorle::testing::run_child;

namespace {

ParsedCommandLine timeline(std::map<std::string, std::string> given) {
  // Parsing the bare subcommand gives a full set of options without values, which the loop then
  // fills. The call to at throws for an unknown name, so a misspelt option in a test fails instead
  // of being ignored.
  auto parsed = parse_command_line(quorle_cli_definition(), {"timeline-transcribe"});
  for (auto& [k, v] : given) parsed->options.at(k) = v;
  return *parsed;
}

// Stands in for the step that makes the output folder, so these tests touch no disk and can
// predict the path. It ignores its argument.
quorle::Result<std::string> fixed_dir(const std::string&) { return std::string("/out/transcriptions"); }

fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / name;
  // Removing the folder first keeps files of an earlier run, or of an earlier case with the same
  // name, from deciding a check.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, so a comparison with "[]" also fails when
  // the file is missing.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(TimelineOptions, DefaultsWithTheTwoRequiredOptions) {
  auto o = read_timeline_options(timeline({{"timeline-name", "A"}, {"audio-file-path", "x.wav"}}), fixed_dir);
  ASSERT_TRUE(o.ok()) << o.error();
  // Fields not set here keep the struct's own defaults, and the comparison covers them too, so a
  // changed default shows up in this test.
  quorle::cli::CliTranscribeRequest want;
  want.name = "A";
  want.from = "cli";
  want.audio_file_path = "x.wav";
  want.output = "/out/transcriptions";
  want.model = "qwen3-asr-0.6b-q8_0";
  want.language = "zh";
  EXPECT_EQ(*o, want);
}

TEST(TimelineOptions, GivenValues) {
  // Model names are trimmed and two display names are mapped to model ids; other names pass
  // through trimmed, and blanks alone become empty. Switches ignore case and outer blanks, and a
  // word they don't know, such as "maybe", leaves the default. The output path is kept exactly as
  // typed, blanks included.
  struct Case {
    std::map<std::string, std::string> extra;
    std::function<void(const quorle::cli::CliTranscribeRequest&)> check;
  } cases[] = {
      {{{"model", "中英-v2-2026"}}, [](auto& o) { EXPECT_EQ(o.model, "qwen3-asr-0.6b-q8_0"); }},
      {{{"model", " 多语种-增强-2026\t"}}, [](auto& o) { EXPECT_EQ(o.model, "qwen3-asr-1.7b-q8_0"); }},
      {{{"model", "  whisper-large  "}}, [](auto& o) { EXPECT_EQ(o.model, "whisper-large"); }},
      {{{"model", "   "}}, [](auto& o) { EXPECT_EQ(o.model, ""); }},
      {{{"enable-ai-correction", "OFF"}}, [](auto& o) { EXPECT_FALSE(o.enable_ai_correction); }},
      {{{"enable-ai-correction", "maybe"}}, [](auto& o) { EXPECT_TRUE(o.enable_ai_correction); }},
      {{{"enable-noise-reduction", "Yes"}}, [](auto& o) { EXPECT_TRUE(o.enable_noise_reduction); }},
      {{{"enable-noise-reduction", " yes"}}, [](auto& o) { EXPECT_TRUE(o.enable_noise_reduction); }},
      {{{"enable-ai-correction", " no\t"}}, [](auto& o) { EXPECT_FALSE(o.enable_ai_correction); }},
      {{{"enable-ai-correction", ""}}, [](auto& o) { EXPECT_TRUE(o.enable_ai_correction); }},
      {{{"enable-online-transcript", "1"}}, [](auto& o) { EXPECT_TRUE(o.enable_online_transcript); }},
      {{{"output", " /keep/as typed "}}, [](auto& o) { EXPECT_EQ(o.output, " /keep/as typed "); }},
      {{{"from", "premiere"}, {"language", "en"}},
       [](auto& o) {
         EXPECT_EQ(o.from, "premiere");
         EXPECT_EQ(o.language, "en");
       }},
      {{{"enable-vocal-separation", "true"}},
       [](auto& o) {
         auto plain = read_timeline_options(timeline({{"timeline-name", "A"}, {"audio-file-path", "x.wav"}}), fixed_dir);
         // Turning vocal separation on is accepted but leaves no trace: the request equals the one
         // built without the option.
         EXPECT_EQ(o, *plain);
       }},
  };
  for (const auto& c : cases) {
    auto given = c.extra;
    // The two required options are added to each case, since without them reading stops with an
    // error before the value under test is looked at.
    given["timeline-name"] = "A";
    given["audio-file-path"] = "x.wav";
    auto o = read_timeline_options(timeline(given), fixed_dir);
    ASSERT_TRUE(o.ok()) << o.error();
    c.check(*o);
  }
}

TEST(TimelineOptions, MaxSubtitleLength) {
  // One leading plus and leading zeros are accepted, so "+30" is 30 and "007" is 7. What does not
  // parse falls back to 25, as does 4294967296, one above the largest 32-bit value. Unlike the
  // model name, the text is not trimmed: " 30" gives 25.
  struct Case {
    std::optional<std::string> text;
    uint32_t want;
  } cases[] = {{"+30", 30},        {"007", 7},  {"4294967295", 4294967295u},
               {"-5", 25},         {"3.5", 25}, {"abc", 25},
               {"4294967296", 25}, {"", 25},    {"+", 25},
               {"++3", 25},        {" 30", 25}, {std::nullopt, 25}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_subtitle_length(c.text), c.want) << c.text.value_or("(none)");
}

TEST(TimelineOptions, RequiredOptionsAndOutputFailure) {
  auto no_name = read_timeline_options(timeline({{"audio-file-path", "x.wav"}}), fixed_dir);
  EXPECT_EQ(no_name.error(), "缺少 timeline-name 参数");
  auto no_audio = read_timeline_options(timeline({{"timeline-name", "A"}}), fixed_dir);
  EXPECT_EQ(no_audio.error(), "缺少 audio-file-path 参数");
  auto no_dir = read_timeline_options(timeline({{"timeline-name", "A"}, {"audio-file-path", "x.wav"}}),
                                      [](const std::string&) -> quorle::Result<std::string> {
                                        return quorle::fail("无法创建输出目录: Permission denied (os error 13)");
                                      });
  // The folder step's message must come through unchanged, with no prefix, because it already says
  // what failed.
  EXPECT_EQ(no_dir.error(), "无法创建输出目录: Permission denied (os error 13)");
}

TEST(HotWordsFile, CreatedOnceAndNeverOverwritten) {
  // The folder "a" does not exist yet, so the call has to create the missing parents as well as
  // the last folder.
  fs::path data = fresh_dir("hot_words") / "a" / "com.quorle";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ensure_hot_words_file(data).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已初始化缺失的 hot_words.json: " + (data / "hot_words.json").string() + "\n");
  EXPECT_EQ(slurp(data / "hot_words.json"), "[]");
  // The temporary stream is closed at the end of this statement, so the new text is on disk before
  // the second call looks at the file.
  std::ofstream(data / "hot_words.json") << R"([{"word":"银行"}])";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ensure_hot_words_file(data).ok());
  // The notice belongs to the creation, so a second run prints nothing and leaves the user's words
  // as they were.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(slurp(data / "hot_words.json"), R"([{"word":"银行"}])");
}

TEST(HotWordsFile, FolderThatCannotBeMade) {
  fs::path base = fresh_dir("hot_words_blocked");
  std::ofstream(base / "file") << "x";
  // A path below a regular file cannot become a folder on any account, so the failure does not
  // depend on permissions, and Linux reports it as error 20.
  auto r = ensure_hot_words_file(base / "file" / "com.quorle");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "创建应用数据目录失败: Not a directory (os error 20)");
}

// The real program, started the way editor plug-ins start it: no display.
TEST(CommandLineRuns, WithoutADisplay) {
  const std::string program = QUORLE_BINARY_DIR "/app/quorle";
  fs::path dir = fresh_dir("cli_runs");
  // The folder exists but a.wav does not. The third case therefore gets as far as choosing
  // "transcriptions" beside the audio file before it fails.
  fs::create_directories(dir / "media");
  // The expected texts are beginnings, not whole outputs. An empty one matches anything, so in
  // those cases that stream is not checked.
  struct Case {
    std::vector<std::string> args;
    std::string out;  // expected start of standard output after the hot-word line
    std::string err;
    int code;
  } cases[] = {
      {{"timeline-transcribe", "-f", "x.wav"},
       "🎙️ Timeline 转录模式启动\n",
       "Failed to setup app: 缺少 timeline-name 参数\n",
       1},
      {{"timeline-transcribe", "--timeline-name", "A"},
       "🎙️ Timeline 转录模式启动\n",
       "Failed to setup app: 缺少 audio-file-path 参数\n",
       1},
      {{"timeline-transcribe", "-n", "A", "-f", (dir / "media" / "a.wav").string()},
       "🎙️ Timeline 转录模式启动\n📁 输出目录: " + (dir / "media" / "transcriptions").string() + "\n",
       "quorle_error=",
       1},
      {{"format-draft", "-p", (dir / "missing.txt").string()},
       "",
       "Failed to setup app: quorle_error=读取文稿文件失败: No such file or directory (os error 2)\n",
       1},
      {{"manuscript-matching", "-p", "m.txt", "-t", "r.json"}, "开始文稿匹配\n\n", "quorle_error=", 1},
      {{"installed-models"}, "📦 扫描已安装的模型...\n\n❌ 未找到已安装的模型\n", "", 0},
      // A command line the parser rejects means the window: here there is no display for it.
      {{"manuscript-matching", "-t", "r.json"}, "[cli] ", "Failed to start quorle: ", 1},
      {{"--help"}, "quorle CLI 本地转录工具\n", "", 0},
  };
  for (const auto& c : cases) {
    // A new data folder for each case makes the hot-word file missing again, so that its notice
    // and its creation can be seen every time.
    fs::path data = fresh_dir("cli_runs_data");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    quorle::testing::ChildOptions options;
    // Both variables point into the empty folder, so the listing of installed models cannot pick
    // up what the machine's user has.
    options.set_env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + data.string()};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.working_dir = dir.string();
    auto r = run_child(argv, options);
    std::string hot = "已初始化缺失的 hot_words.json: " + (data / "com.quorle" / "hot_words.json").string() + "\n";
    // The notice is cut off only if it is there: help and a rejected command line don't print it,
    // and their output is compared from the start.
    std::string out = r.out.starts_with(hot) ? r.out.substr(hot.size()) : r.out;
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << "\n" << r.out << r.err;
    EXPECT_TRUE(out.starts_with(c.out)) << c.args[0] << ": " << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args[0] << ": " << r.err;
    // Every run creates the hot-word file first; help and a window that cannot open never get there.
    if (c.code == 1 && !r.err.starts_with("Failed to start")) {
      EXPECT_EQ(slurp(data / "com.quorle" / "hot_words.json"), "[]") << c.args[0];
    }
  }
  // The missing timeline name stops the run before any output folder is made.
  EXPECT_FALSE(fs::exists(dir / "transcriptions"));
}

TEST(StartUp, ContextFailureEndsWith101BeforeAnythingRuns) {
  fs::path data = fresh_dir("context_fail");
  quorle::testing::ChildOptions options;
  options.set_env = {"XDG_DATA_HOME=" + data.string()};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = run_child({QUORLE_BINARY_DIR "/app/quorle_window_test_app", "--fail-context", "installed-models"}, options);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "generated context failed during its creation: broken context\n");
  EXPECT_EQ(r.out, "");
  // The missing folder shows that setup did not run, as setup would have created it for the
  // hot-word file.
  EXPECT_FALSE(fs::exists(data / "com.quorle"));
}
