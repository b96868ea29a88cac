// quorle itself started the way editor plug-ins start it: no display, one
// subcommand, lines on its standard streams and an exit code.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "projects/project_file.h"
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

const fs::path kGolden = fs::path(QUORLE_SOURCE_DIR) / "cli" / "tests" / "golden";

// Gives each test its own folder tree and its own fake service, and points the child process at
// them through its environment, so a run does not depend on the settings of whoever runs the
// tests. Tests that need a session or a current project write app.json before calling quorle().
class Program : public ::testing::Test {
 protected:
  Program() {
    fs::create_directories(tmp_.path() / "data" / "com.quorle");
    fs::create_directories(project_);
    // Passed to the child as TMPDIR, so it is made before any run.
    fs::create_directories(tmp_.path() / "tmp");
  }

  void write_app_json(bool with_project) {
    Json app{{"user_session", {{"user", {{"key", "user-key"}}}}}};
    // Leaving this key out is what "no current project" means to the program; the session is there
    // either way.
    if (with_project) app["app_config"] = {{"currentProject", project_.string()}};
    testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json", json::dump(app));
  }

  // Blocks until the program ends, so a test may read the files it wrote as soon as this returns.
  testing::ChildResult quorle(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORLE_BINARY_DIR "/app/quorle"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildOptions o;
    o.set_env = {"XDG_DATA_HOME=" + (tmp_.path() / "data").string(), "HOME=" + (tmp_.path() / "home").string(),
                 "TMPDIR=" + (tmp_.path() / "tmp").string(), "API_URL=" + service_.url()};
    // Without the display variables the run has to manage with no window system, and without the
    // ffmpeg ones a developer's own setting cannot change which ffmpeg is used.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QUORLE_FFMPEG_PATH", "FFMPEG_PATH"};
    // Also decides where results go when there is no current project: WithoutACurrentProject finds
    // them in transcriptions under this folder.
    o.working_dir = tmp_.path().string();
    return testing::run_child(argv, o);
  }

  // The lines of the golden file, <dir> standing for the test folder, in `out` in this order.
  void expect_lines_in_order(const std::string& out, const std::string& golden) {
    std::ifstream in(kGolden / golden);
    std::string want;
    std::size_t from = 0;
    // The added line break lets the first line of output match the same pattern as the rest, a
    // whole line between two breaks.
    const std::string text = "\n" + out;
    while (std::getline(in, want)) {
      for (auto at = want.find("<dir>"); at != std::string::npos; at = want.find("<dir>"))
        want.replace(at, 5, tmp_.path().string());
      const auto at = text.find("\n" + want + "\n", from);
      // ASSERT leaves only this helper; the calling test goes on with its later checks.
      ASSERT_NE(at, std::string::npos) << "missing: " << want << "\n--- output:\n" << out;
      // Stops on the line break that ends the match, since it also opens the next line. With
      // "\nab\ncd\n" and "ab" found at 0, the search resumes at 3, the break before "cd". Other
      // lines may stand between two expected ones.
      from = at + want.size() + 1;
    }
  }

  testing::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path project_ = tmp_.path() / "projects" / "P1";
  testing::FakeOnlineService service_;
};

TEST_F(Program, OnlineTimelineTranscription) {
  write_app_json(true);
  testing::write_tone_bursts(tmp_.path() / "a.wav", {400, 600}, 1.0, 1.0);
  auto r = quorle({"timeline-transcribe", "-n", "T1", "-f", (tmp_.path() / "a.wav").string(), "-w", "true", "-a", "false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_lines_in_order(r.out, "online_run.txt");
  // The result is named after the audio file, not after the T1 given with -n.
  EXPECT_EQ(testing::read_file(project_ / "transcriptions" / "a.srt"), testing::read_file(kGolden / "online_run.srt"));

  const std::string file = testing::read_file(project_ / "cli_result.json");
  const Json doc = *json::parse(file);
  // Formatting the parsed document again must give the same bytes, so the layout is checked along
  // with the content.
  EXPECT_EQ(file, projects::format_project_json(doc));  // every object's keys in byte order
  const Json& entry = doc["mediaFiles"].at(0);
  EXPECT_EQ(entry["lang"], "zh");
  EXPECT_EQ(entry["segments"].size(), 2u);
  EXPECT_EQ(entry["path"], (tmp_.path() / "a.wav").string());
}

TEST_F(Program, WithoutACurrentProject) {
  write_app_json(false);
  testing::write_tone_bursts(tmp_.path() / "a.wav", {400}, 1.0, 1.0);
  auto r = quorle({"timeline-transcribe", "-n", "T1", "-f", (tmp_.path() / "a.wav").string(), "-w", "true", "-a", "false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The failed project update is only a warning here: the exit code stays 0, and the progress and
  // completion lines still follow it.
  EXPECT_TRUE(r.out.ends_with("  ⚠️ 更新项目文件失败: 未找到当前项目\n====转录完成，进度 100%====\n时间线字幕转录完成\n")) << r.out;
  EXPECT_TRUE(fs::exists(tmp_.path() / "transcriptions" / "a.srt"));
}

// The plug-in's run follows quorle-cli's rule: a project that could not take
// the result fails the run, with the reason and the files' place.
TEST_F(Program, AProjectThatCannotTakeTheResultFailsTheRun) {
  write_app_json(true);
  testing::write_tone_bursts(tmp_.path() / "a.wav", {400}, 1.0, 1.0);
  testing::SmallDisk disk(project_, 1024 * 1024);
  // Not every machine can provide such a disk; the test is then skipped with the reason instead of
  // failing.
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  disk.set_read_only(true);
  // Outside the read-only project, so the SRT and JSON can still be written and the error has
  // files to point to.
  const fs::path out = tmp_.path() / "out";
  auto r = quorle({"timeline-transcribe", "-n", "T1", "-f", (tmp_.path() / "a.wav").string(), "-w", "true", "-a",
                   "false", "-o", out.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("时间线字幕转录完成"), std::string::npos) << r.out;
  // The leading line break requires the error to start a line of its own, after earlier output on
  // standard error.
  EXPECT_NE(r.err.find("\nquorle_error=转录结果未能写入项目: 自动导入失败: 创建媒体目录失败: Read-only file system"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("；转录文件保存在: " + (out / "a.srt").string() + "、" + (out / "a.json").string() + "\n"))
      << r.err;
  EXPECT_TRUE(fs::exists(out / "a.srt"));
}

TEST_F(Program, FailedRunEndsWithItsLineOnStandardError) {
  write_app_json(true);
  auto r = quorle({"timeline-transcribe", "-n", "T1", "-f", (tmp_.path() / "gone.wav").string()});
  EXPECT_EQ(r.exit_code, 1);
  // Compared in full: a failed run may put nothing else on standard error.
  EXPECT_EQ(r.err, "quorle_error=渲染的音频文件不存在: " + (tmp_.path() / "gone.wav").string() + "\n");
  EXPECT_EQ(r.out.find("时间线字幕转录完成"), std::string::npos);
}

TEST_F(Program, FormatDraft) {
  // Tags and punctuation go and the punctuation splits the text, so the first line yields 你好 and
  // 世界. The line in 【】 disappears whole, and the last one loses its full stop.
  testing::write_file(tmp_.path() / "m.txt", "<p>你好，世界！</p>\n【音效：雷声】\n今天天气不错。");
  // The byte 0xff occurs nowhere in valid UTF-8, so the file cannot be read as text.
  testing::write_file(tmp_.path() / "bad.txt", "\xff\xfe abc");
  auto ok = quorle({"format-draft", "-p", (tmp_.path() / "m.txt").string()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(ok.out.ends_with("\n你好\n世界\n今天天气不错\n")) << ok.out;
  auto bad = quorle({"format-draft", "-p", (tmp_.path() / "bad.txt").string()});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(bad.err, "Failed to setup app: quorle_error=读取文稿文件失败: stream did not contain valid UTF-8\n");
}

TEST_F(Program, InstalledModels) {
  const fs::path models = tmp_.path() / "models";
  fs::create_directories(models);
  // 1572864 bytes are 1.5 MiB, and the listing must say 1 MB: the size is cut down, where rounding
  // would give 2.
  testing::write_file(models / "ggml-base.bin", std::string(1572864, 'm'));
  // The models folder is the only setting here; listing needs neither a session nor a project.
  testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json",
                      json::dump(Json{{"models_dir_path", models.string()}}));
  auto r = quorle({"installed-models"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("✅ 找到 1 个已安装的模型:\n\n1. base\n   路径: " + (models / "ggml-base.bin").string() +
                              "\n   大小: 1 MB\n   位置: " + models.string() + "\n\n"))
      << r.out;
}

}  // namespace
}  // namespace quorle::cli
