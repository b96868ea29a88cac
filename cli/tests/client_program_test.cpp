// quorle-cli itself, started as a user starts it: argument vectors in, exit
// code and the two streams out. Online runs go to the stand-in service, local
// runs to the stand-in engine of test builds.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/file_lock.h"
#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fake_engine.h"
#include "testing/fixtures.h"
#include "testing/online_service.h"
#include "testing/small_disk.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kMissing = "quorle_error=请先到quorle软件中下载模型\n";

class Client : public ::testing::Test {
 protected:
  Client() {
    for (const char* d : {"data/com.quorle", "home", "tmp", "projects/P1"}) fs::create_directories(tmp_.path() / d);
  }

  void write_app_json(bool with_project) {
    Json app{{"user_session", {{"user", {{"key", "user-key"}}}}}};
    if (with_project) app["app_config"] = {{"currentProject", project_.string()}};
    testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json", json::dump(app));
  }

  testing::ChildResult cli(const std::vector<std::string>& args, std::vector<std::string> env = {},
                           const char* program = QUORLE_BINARY_DIR "/cli/quorle-cli") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildOptions o;
    o.set_env = {"XDG_DATA_HOME=" + (tmp_.path() / "data").string(), "HOME=" + (tmp_.path() / "home").string(),
                 "TMPDIR=" + (tmp_.path() / "tmp").string(), "API_URL=" + service_.url()};
    for (const std::string& kv : env) {  // a test's own value over the fixture's
      const std::string name = kv.substr(0, kv.find('=') + 1);
      std::erase_if(o.set_env, [&](const std::string& set) { return set.starts_with(name); });
      o.set_env.push_back(kv);
    }
    o.unset_env = {"QUORLE_FFMPEG_PATH", "FFMPEG_PATH", "QORLE_MODEL_DIR", "QUORLE_FAKE_ENGINE"};
    o.working_dir = tmp_.path().string();
    return testing::run_child(argv, o);
  }

  fs::path models() const { return tmp_.path() / "home" / "Documents" / "quorle" / "models"; }

  testing::TempDir tmp_;
  fs::path project_ = tmp_.path() / "projects" / "P1";
  testing::FakeOnlineService service_;
};

TEST_F(Client, HelpAndVersion) {
  auto help = cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("quorle standalone client\n")) << help.out;
  EXPECT_NE(help.out.find("  删除项目目录并清理当前项目记录\n"), std::string::npos) << help.out;
  auto bare = cli({});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, help.out + "\n");  // the help, then a line feed of the program's own
  EXPECT_EQ(bare.err, "");

  auto version = cli({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quorle-cli 8.1.1\n");

  auto sub = cli({"transcribe", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_NE(sub.out.find("--audio-file-path AUDIO_FILE_PATH"), std::string::npos) << sub.out;
}

// The programs a user runs read none of the tests' switches; the tests' builds
// of them do (else this check would prove nothing).
TEST(ShippedPrograms, CarryNoTestSwitch) {
  const struct {
    const char* program;
    const char* variable;
    bool present;
  } cases[] = {
      {"/app/quorle", "QUORLE_FAKE_ENGINE", false},     {"/app/quorle", "QUORLE_TEST_MODELS", false},
      {"/cli/quorle-cli", "QUORLE_FAKE_ENGINE", false}, {"/app/quorle-test", "QUORLE_FAKE_ENGINE", true},
      {"/app/quorle-test", "QUORLE_TEST_MODELS", true}, {"/cli/quorle-cli-test", "QUORLE_FAKE_ENGINE", true},
  };
  for (const auto& c : cases) {
    const std::string bytes = testing::read_file(std::string(QUORLE_BINARY_DIR) + c.program);
    ASSERT_FALSE(bytes.empty()) << c.program;
    EXPECT_EQ(bytes.find(c.variable) != std::string::npos, c.present) << c.program << " " << c.variable;
  }
}

// Usage errors end with 2 before any handler runs: no handler line on
// standard output, the parser's complaint on standard error.
TEST_F(Client, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"},
      {"bogus"},
      {"transcribe"},
      {"transcribe", "-f", "a", "-f", "b"},
      {"transcribe", "-f", "a", "-s", "0x10"},
      {"transcribe", "-f", "a", "-s", " 40"},
      {"transcribe", "-f", "a", "-s", "4294967296"},
      {"transcribe", "-f", "a", "-s", "-5"},
      {"transcribe", "-f", "a", "-s", "abc"},
      {"transcribe", "-f", "a", "-s", ""},
      {"transcribe", "-f", "\xff"},
      {"transcribe", "-f", "a", "-m", "q\xc3"},
      {"transcribe", "-f"},
      {"transcribe", "-f", "-s", "3"},
      {"transcribe", "-f", "a", "--output=x", "--output=y"},
      {"transcribe", "-f", "a", "-V"},
      {"transcribe", "-f", "a", "extra"},
      {"transcribe", "-f", "a", "-p", "x"},
      {"batch-transcribe", "-f", "\xff,b"},
      {"batch-add-hotwords", "-f", "words.txt"},
      {"create-project"},
      {"manuscript-matching", "-n", "demo"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err, "") << shown;
  }
}

// Values at the edges of what the grammar takes reach the handler.
TEST_F(Client, AcceptedCommandLinesRunTheirHandler) {
  const std::vector<std::vector<std::string>> cases = {
      {"transcribe", "-f", "gone.wav", "-s", "0"},
      {"transcribe", "-f", "gone.wav", "-s", "4294967295"},
      {"transcribe", "--audio-file-path", "gone.wav", "--output", "", "--from", "pr"},
  };
  for (const auto& args : cases) {
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 1) << args.back() << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with("开始转录\n")) << r.out;
  }
}

// Which models a local run needs before anything is transcribed: the check
// passes when the output folder line shows, and the run then fails on the
// missing media file.
TEST_F(Client, LocalModelCheck) {
  const std::string align = "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf";
  const std::string searched = "⚠️  未找到 Wav2Vec2 模型 (" + align + " / wav2vec2.onnx)\n";
  struct Case {
    std::vector<std::string> files;  // in the model folder
    std::vector<std::string> args;
    bool ready;
    std::string lookup_out = {}, lookup_err = {};  // what the alignment lookup prints, when it runs
  };
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{"qwen3-asr-0.6b-q8_0.gguf"}, {}, false, "", searched},  // the default model needs the alignment model
      {{"qwen3-asr-0.6b-q8_0.gguf", align}, {}, true, "✓ 找到 wav2vec2 音频特征模型: <models>/" + align + "\n"},
      {{"qwen3-asr-0.6b-q8_0.gguf", "wav2vec2.onnx"},
       {},
       true,
       "✓ 找到 wav2vec2 音频特征模型: <models>/wav2vec2.onnx\n"},
      {{"Parakeet-TDT-0.6b-JA.gguf"}, {"-m", "Parakeet-TDT-0.6b-JA"}, true},
      {{"parakeet-tdt-0.6b-v3.gguf"}, {"-m", "parakeet-tdt-0.6b-v3"}, false},
      {{"base.gguf"}, {"-m", "base"}, true},  // not an engine model: no alignment needed
      {{}, {"-w", "true"}, true},             // online runs check nothing
  };
  for (const auto& c : cases) {
    fs::remove_all(models());
    fs::create_directories(models());
    for (const auto& f : c.files) testing::write_file(models() / f, "stand-in");
    std::vector<std::string> args{"transcribe", "-f", "gone.wav"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli(args);
    const std::string label = ::testing::PrintToString(c.files) + ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 1) << label;
    auto shown = [&](std::string line) {
      for (auto at = line.find("<models>"); at != std::string::npos; at = line.find("<models>"))
        line.replace(at, 8, models().string());
      return line;
    };
    if (!c.lookup_out.empty()) {
      const auto at = r.out.find(shown(c.lookup_out));
      EXPECT_NE(at, std::string::npos) << label << r.out;
      EXPECT_LT(at, r.out.find("📁")) << label << r.out;  // before the client's own lines
    }
    if (!c.lookup_err.empty()) {
      EXPECT_NE(r.err.find(c.lookup_err), std::string::npos) << label << r.err;
    }
    if (c.ready) {
      EXPECT_NE(r.out.find("📁 输出目录: transcriptions\n"), std::string::npos) << label << r.out;
      EXPECT_TRUE(r.err.ends_with("quorle_error=渲染的音频文件不存在: gone.wav\n")) << label << r.err;
    } else {
      // The lookup's own lines may come between.
      EXPECT_TRUE(r.out.starts_with("开始转录\n") && r.out.ends_with(kMissing)) << label << r.out;
      EXPECT_EQ(r.out.find("📁"), std::string::npos) << label;
      EXPECT_TRUE(r.err.ends_with(kMissing)) << label << r.err;
    }
  }
}

// A home on a read-only disk whose data folder was never made: the model is
// in place, so the run says what stopped it, not that the model is missing.
TEST_F(Client, AReadOnlyHomeGivesItsCause) {
  testing::SmallDisk disk(tmp_.path() / "home", 1024 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  fs::create_directories(models());
  for (const char* f : {"qwen3-asr-0.6b-q8_0.gguf", "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf"})
    testing::write_file(models() / f, "stand-in");
  disk.set_read_only(true);
  const std::string cause = "quorle_error=创建应用数据目录失败: Read-only file system (os error 30)\n";
  for (const char* command : {"transcribe", "batch-transcribe"}) {
    SCOPED_TRACE(command);
    auto r = cli({command, "-f", "a.wav"}, {"XDG_DATA_HOME=" + (tmp_.path() / "home" / ".local" / "share").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.ends_with(cause)) << r.out;
    EXPECT_TRUE(r.err.ends_with(cause)) << r.err;
  }
}

TEST_F(Client, OnlineTranscribe) {
  write_app_json(true);
  testing::write_tone_bursts(tmp_.path() / "a.wav", {400, 600}, 1.0, 1.0);
  auto r = cli({"transcribe", "-f", (tmp_.path() / "a.wav").string(), "-w", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("开始转录\n📁 输出目录: " + (project_ / "transcriptions").string() + "\n")) << r.out;
  const std::regex tail("转录完成！\n执行耗时 [0-9]+\\.[0-9]{2} 分钟\n生成段落: 2\nsrt 文件: (.*)\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, tail)) << r.out;
  EXPECT_EQ(m[1].str(), (project_ / "transcriptions" / "a.srt").string());
  EXPECT_TRUE(fs::exists(m[1].str()));
}

TEST_F(Client, OutputFolderThatCannotBeMade) {
  testing::write_file(tmp_.path() / "plain", "a file");
  auto r = cli({"transcribe", "-f", (tmp_.path() / "plain" / "a.wav").string(), "-w", "true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "开始转录\n");
  EXPECT_EQ(r.err, "❌ 无法创建输出目录: Not a directory (os error 20)\n");
}

TEST_F(Client, LocalTranscribeOnTheStandInEngine) {
  write_app_json(false);
  testing::write_tone_bursts(tmp_.path() / "a.wav", {400, 600}, 1.0, 1.0);
  // The model check looks for an alignment model on disk; the stand-in aligner does the run.
  fs::create_directories(models());
  testing::write_file(models() / "wav2vec2.onnx", "stand-in");
  // Only the tests' build has the switch; the shipped program asks for a model.
  auto shipped = cli({"transcribe", "-f", "a.wav"}, {"QUORLE_FAKE_ENGINE=1"});
  EXPECT_EQ(shipped.exit_code, 1);
  EXPECT_NE((shipped.out + shipped.err).find(kMissing), std::string::npos) << shipped.out << shipped.err;
  auto r = cli({"transcribe", "-f", "a.wav"}, {"QUORLE_FAKE_ENGINE=1"}, QUORLE_BINARY_DIR "/cli/quorle-cli-test");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("📁 输出目录: transcriptions\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("转录完成！\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nsrt 文件: transcriptions/a.srt\n")) << r.out;
  EXPECT_TRUE(fs::exists(tmp_.path() / "transcriptions" / "a.srt"));
}

TEST_F(Client, BatchGoesOnPastAFailedFile) {
  write_app_json(true);
  const std::string a = (tmp_.path() / "a.wav").string(), gone = (tmp_.path() / "gone.wav").string(),
                    c = (tmp_.path() / "c.wav").string();
  testing::write_tone_bursts(a, {400}, 1.0, 1.0);
  testing::write_tone_bursts(c, {600, 800}, 1.0, 1.0);
  auto r = cli({"batch-transcribe", "-f", a + "," + gone, "-f", c, "-w", "true", "-a", "false"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string failed = "quorle_error=" + gone + ": 渲染的音频文件不存在: " + gone + "\n";
  EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
  // The client's own lines, in order; the run's lines come between them.
  std::vector<std::string> mine;
  std::istringstream lines(r.out);
  const std::regex own("^(=== 批量转录: |文件名: |执行耗时 |生成段落: |srt 文件: |quorle_error=).*");
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, own))
      mine.push_back(std::regex_replace(line, std::regex("耗时 [0-9]+\\.[0-9]{2} "), "耗时 N "));
  const std::string srt = (project_ / "transcriptions").string();
  EXPECT_EQ(mine, (std::vector<std::string>{"=== 批量转录: " + a + " ===", "文件名: " + a, "执行耗时 N 分钟",
                                            "生成段落: 2", "srt 文件: " + srt + "/a.srt",
                                            "=== 批量转录: " + gone + " ===", failed.substr(0, failed.size() - 1),
                                            "=== 批量转录: " + c + " ===", "文件名: " + c, "执行耗时 N 分钟",
                                            "生成段落: 2", "srt 文件: " + srt + "/c.srt"}));
}

// The transcript is made, but the project cannot take it: the run says so,
// says where the files are, and does not end as a success; one rule for every
// cause and for both commands.
TEST_F(Client, ARunWhoseProjectWasNotUpdatedFails) {
  write_app_json(true);
  const std::string media = (tmp_.path() / "a.wav").string();
  testing::write_tone_bursts(media, {400, 600}, 1.0, 1.0);
  const fs::path out = tmp_.path() / "out";
  const std::string busy = platform::lock_busy_reason(project_ / "cli_result.json");
  struct Case {
    const char* name;
    std::string reason;  // in the failure line
  };
  const Case cases[] = {
      {"read-only project", "Read-only file system"},
      {"full disk", "No space left on device"},
      {"cli_result.json locked", busy},
  };
  for (const auto& c : cases) {
    for (const char* command : {"transcribe", "batch-transcribe"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      fs::remove_all(out);
      std::optional<testing::SmallDisk> disk;
      int lock_fd = -1;
      if (std::string(c.name) != "cli_result.json locked") {
        disk.emplace(project_, 1024 * 1024);
        if (!disk->unavailable().empty()) GTEST_SKIP() << disk->unavailable();
        testing::write_file(project_ / "cli_result.json", R"({"mediaFiles":[]})");
        if (std::string(c.name) == "full disk") disk->fill();
        if (std::string(c.name) == "read-only project") disk->set_read_only(true);
      } else {
        lock_fd = ::open((project_ / platform::lock_file_name("cli_result.json")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                         0600);
        ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
      }
      auto r = cli({command, "-f", media, "-w", "true", "-a", "false", "-o", out.string()},
                   {"QUORLE_TEST_LOCK_WAIT_MS=300"}, QUORLE_BINARY_DIR "/cli/quorle-cli-test");
      if (lock_fd >= 0) ::close(lock_fd);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find("转录完成！"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("生成段落"), std::string::npos) << r.out;
      // The reason and the files' place, in the line an editor plug-in reads.
      const std::string where =
          "；转录文件保存在: " + (out / "a.srt").string() + "、" + (out / "a.json").string() + "\n";
      const auto at = r.err.find("转录结果未能写入项目: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      const std::string told = r.err.substr(at);
      EXPECT_NE(told.find(c.reason), std::string::npos) << told;
      EXPECT_TRUE(told.ends_with(where)) << told;
      EXPECT_TRUE(fs::exists(out / "a.srt"));
      EXPECT_TRUE(fs::exists(out / "a.json"));
    }
  }
}

// SIGTERM or SIGINT mid-run: the run's temporary folder goes with the run, and
// the program ends as the signal ends it.
TEST_F(Client, AStoppedRunLeavesNoTemporaryFiles) {
  write_app_json(false);
  testing::write_tone_bursts(tmp_.path() / "a.wav", {400, 600, 800}, 2.0, 1.0);
  fs::create_directories(models());
  testing::write_file(models() / "wav2vec2.onnx", "stand-in");
  const fs::path base = tmp_.path() / "tmp" / ("quorle-" + std::to_string(::getuid()));
  // A normalised WAV in the run's folder: the run is past its preparation.
  auto prepared = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".wav" && it->file_size(ec) > 0) return true;
    return false;
  };
  for (int sig : {SIGTERM, SIGINT}) {
    for (const char* command : {"transcribe", "batch-transcribe"}) {
      SCOPED_TRACE(std::string(command) + " " + std::to_string(sig));
      fs::remove_all(base);
      testing::ChildOptions o;
      o.stop_when = prepared;
      o.stop_signal = sig;
      std::vector<std::string> argv{QUORLE_BINARY_DIR "/cli/quorle-cli-test", command, "-f", "a.wav"};
      o.set_env = {"XDG_DATA_HOME=" + (tmp_.path() / "data").string(), "HOME=" + (tmp_.path() / "home").string(),
                   "TMPDIR=" + (tmp_.path() / "tmp").string(), "QUORLE_FAKE_ENGINE=1",
                   "QUORLE_FAKE_ENGINE_COST_NS=20000"};
      o.unset_env = {"QUORLE_FFMPEG_PATH", "FFMPEG_PATH", "QORLE_MODEL_DIR"};
      o.working_dir = tmp_.path().string();
      auto r = testing::run_child(argv, o);
      ASSERT_TRUE(r.stopped) << r.out << r.err;
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, sig) << r.exit_code << "\n" << r.out << r.err;
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(base)) left.push_back(e.path().filename().string());
      EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
      EXPECT_FALSE(fs::exists(tmp_.path() / "transcriptions" / "a.srt"));
    }
  }
}

TEST_F(Client, BatchStopsBeforeAnyFileWhenTheModelIsMissing) {
  auto r = cli({"batch-transcribe", "-f", "a.wav,b.wav"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kMissing);
  EXPECT_TRUE(r.err.ends_with(kMissing)) << r.err;
}

}  // namespace
}  // namespace quorle::cli
