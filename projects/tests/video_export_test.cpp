/*
 * Runs export_video_with_cuts against real media: a generated ten-second clip serves as the merged
 * video of a project in a temporary data folder. The tests then probe the exported file, compare
 * the reply with it and read project.json back. The failure cases share one project.json that they
 * rewrite as they go, so their order matters.
 */
#include "projects/video_export.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using quorle::CutPointData;
using quorle::VideoExportSettings;
using quorle::projects::export_video_with_cuts;

// `dir` must stay the first member: the environment override and both paths are built from it in
// declaration order. With XDG_DATA_HOME pointing into it, the name "My:Project" resolves to the
// folder "My_Project" made here, colon turned into underscore.
struct Export : ::testing::Test {
  quorle::testing::TempDir dir;
  quorle::testing::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  fs::path project = dir / "com.quorle" / "My_Project";
  fs::path source = dir / "merged.mp4";

  void SetUp() override {
    fs::create_directories(project);
    quorle::testing::make_test_video(source, {.seconds = 10, .width = 160, .height = 120, .fps = 10});
    quorle::testing::write_file(project / "project.json",
                                R"({"name":"My:Project","video_path":")" + source.string() + R"("})");
  }

  // The "exports" folder is not created here, so a passing export also shows that the code under
  // test makes it.
  VideoExportSettings settings(const std::string& out, bool audio, const std::string& resolution = "320x240") {
    return {"t", (dir / "exports" / out).string(), resolution, "libx264", "mp4", "30", "low", audio};
  }
};

TEST_F(Export, CutsScalesEncodesAndRecords) {
  // The last flag switches a cut on. The first takes 2 s out of 10 and leaves 8; were the disabled
  // second one applied too, 7 would remain, well outside the tolerance below.
  std::vector<CutPointData> cuts = {{"c1", 2, 4, "cut", true}, {"c2", 6, 7, "cut", false}};
  auto reply = export_video_with_cuts("My:Project", {}, cuts, settings("out.mp4", true));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto out = dir / "exports" / "out.mp4";
  const auto facts = quorle::testing::probe_media(out);
  EXPECT_NEAR(facts.duration, 8, 0.1);
  EXPECT_EQ(facts.width, 320);
  EXPECT_EQ(facts.height, 240);
  EXPECT_EQ(facts.video_codec, "h264");
  EXPECT_EQ(facts.audio_codec, "aac");

  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["export_path"], out.string());
  EXPECT_EQ((*reply)["file_size"], fs::file_size(out));
  // `rfind(text, 0) == 0` is a starts-with test; the elapsed seconds that follow differ from run
  // to run.
  EXPECT_EQ((*reply)["message"].get<std::string>().rfind("Video exported successfully in ", 0), 0u);

  auto doc = quorle::json::parse(quorle::testing::read_file(project / "project.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["name"], "My:Project");  // earlier keys stay
  EXPECT_EQ((*doc)["export_video_path"], out.string());
  EXPECT_EQ((*doc)["last_export_status"], "success");
  EXPECT_TRUE((*doc)["export_duration_seconds"].is_number());
  // The first 19 characters are date and time to the second; the rest must end in the zero of a
  // numeric offset, so a "Z" would fail.
  EXPECT_EQ((*doc)["exported_at"].get<std::string>().substr(19).back(), '0');  // ...+00:00
}

TEST_F(Export, AudioOffWritesNoAudioStream) {
  // Both rounds write silent.mp4, so the second also replaces an export that is already there.
  for (bool with_cuts : {true, false}) {
    SCOPED_TRACE(with_cuts ? "with cuts" : "without cuts");
    std::vector<CutPointData> cuts;
    if (with_cuts) cuts = {{"c1", 2, 4, "cut", true}};
    auto reply = export_video_with_cuts("My:Project", {}, cuts, settings("silent.mp4", false));
    ASSERT_TRUE(reply.ok()) << reply.error();
    const auto facts = quorle::testing::probe_media(dir / "exports" / "silent.mp4");
    EXPECT_EQ(facts.audio_codec, "");
    EXPECT_EQ(facts.video_codec, "h264");
    EXPECT_NEAR(facts.duration, with_cuts ? 8 : 10, 0.1);
  }
}

TEST_F(Export, ErrorsBeforeTheEncode) {
  // "320X240" is refused for its capital X, and its case needs the project.json from SetUp, since
  // the resolution is looked at after the merged video is found.
  const struct {
    const char* name;
    std::string project;
    std::string resolution;
    std::string project_json;  // empty: keep
    std::string error;
  } cases[] = {
      {"bad resolution", "My:Project", "320X240", "", "Invalid resolution format: 320X240"},
      {"no project", "Other", "320x240", "", "Project file not found. Please create/merge videos first."},
      {"no video_path", "My:Project", "320x240", R"({"name":"x"})", "video_path not found in project file"},
      {"merged video gone", "My:Project", "320x240", R"({"video_path":"/nonexistent/m.mp4"})",
       "Merged video file not found: /nonexistent/m.mp4. Please recreate the project."},
      {"escaping name", "..", "320x240", "", "Invalid project name: \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What is written here stays for the later cases and for the checks after the loop.
    if (!c.project_json.empty()) quorle::testing::write_file(project / "project.json", c.project_json);
    auto reply = export_video_with_cuts(c.project, {}, {}, settings("x.mp4", true, c.resolution));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
  }
  // Relies on the project.json left by the "merged video gone" case, the last one to write it.
  auto bad = export_video_with_cuts("My:Project", {}, {}, settings("x.mp4", true));
  EXPECT_EQ(bad.error().rfind("Merged video file not found", 0), 0u);
  quorle::testing::write_file(project / "project.json", "{oops");
  EXPECT_EQ(export_video_with_cuts("My:Project", {}, {}, settings("x.mp4", true))
                .error()
                .rfind("解析项目文件失败: ", 0),
            0u);
}

}  // namespace
