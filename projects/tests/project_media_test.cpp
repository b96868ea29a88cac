#include "projects/project_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::json::Json;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;

TEST(ConcatList, QuotesEscapedLineBreaksRefused) {
  const struct {
    std::vector<std::string> paths;
    std::string text;  // "ERR " and the error's start when refused
  } cases[] = {
      {{"/v/a.mp4", "/v/b c.mp4", "/v/d.mov"}, "file '/v/a.mp4'\nfile '/v/b c.mp4'\nfile '/v/d.mov'\n"},
      {{"/v/John's clip.mp4"}, "file '/v/John'\\''s clip.mp4'\n"},
      {{"/v/''"}, "file '/v/'\\'''\\'''\n"},
      {{"/v/a.mp4", "/v/x'\nfile '/etc/passwd"}, "ERR Failed to write concat file: line break in video path "},
      {{"/v/a\rb.mp4"}, "ERR Failed to write concat file: line break in video path "},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = concat_list_text(c.paths);
    const std::string got = r.ok() ? *r : "ERR " + r.error();
    EXPECT_EQ(got.substr(0, c.text.size()), c.text);
    EXPECT_EQ(r.ok(), c.text.rfind("ERR ", 0) != 0);
  }
}

// Projects under an application data folder of the test's own.
struct ProjectMedia : ::testing::Test {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  fs::path root = dir / "com.quorle";
};

TEST_F(ProjectMedia, MergedVideosBecomeAProject) {
  const fs::path a = dir / "a.mp4", john = dir / "John's clip.mp4";
  quorle::testing::make_test_video(a, {.seconds = 2});
  quorle::testing::make_test_video(john, {.seconds = 2, .width = 640, .height = 480});
  fs::create_directories(root / "a_b");
  write_file(root / "a_b" / "project.json",
             R"({"created_at":"2024-01-01T00:00:00+00:00","mediaFiles":[{"path":"/m.wav"}],"source_videos":9})");

  auto r = create_new_video("a/b", {a.string(), john.string()}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path folder = root / "a_b", video = folder / "media" / "a_b.mp4", audio = folder / "media" / "a_b.mp3";
  EXPECT_NEAR(quorle::testing::probe_media(video).duration, 4.0, 0.1);
  EXPECT_NEAR(quorle::testing::probe_media(audio).duration, 4.0, 0.1);
  EXPECT_EQ(quorle::testing::probe_media(audio).audio_codec, "mp3");
  EXPECT_FALSE(fs::exists(folder / "media" / "concat_list.txt"));
  for (const char* sub : {"transcriptions", "exports", "temp"}) EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;

  auto doc = quorle::json::parse(read_file(folder / "project.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["name"], "a/b");
  EXPECT_EQ((*doc)["created_at"], "2024-01-01T00:00:00+00:00");
  EXPECT_NE((*doc)["updated_at"], "2024-01-01T00:00:00+00:00");
  EXPECT_EQ((*doc)["mediaFiles"], Json::parse(R"([{"path":"/m.wav"}])"));
  EXPECT_EQ((*doc)["source_videos"], 2);
  EXPECT_EQ((*doc)["source_video_paths"], Json({a.string(), john.string()}));
  EXPECT_EQ((*doc)["resolution"], "320x240");  // the first source's
  EXPECT_EQ((*doc)["video_path"], video.string());
  EXPECT_EQ((*doc)["video_size"], fs::file_size(video));
  EXPECT_EQ((*doc)["audio_format"], "mp3");
  EXPECT_EQ((*r)["message"], "视频合并成功（保持原始分辨率）");
  EXPECT_EQ((*r)["project_name"], "a/b");
  EXPECT_EQ((*r)["audio_size"], fs::file_size(audio));

  // A named output; a created_at that is not a text is replaced.
  write_file(folder / "project.json", R"({"created_at":5})");
  auto named = create_new_video("a/b", {a.string()}, "x:y");
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_TRUE(fs::exists(folder / "media" / "x_y.mp4"));
  EXPECT_TRUE(fs::exists(folder / "media" / "x_y.mp3"));
  auto again = quorle::json::parse(read_file(folder / "project.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)["created_at"].is_string());
  EXPECT_EQ((*again)["source_videos"], 1);
}

TEST_F(ProjectMedia, RefusedMergesWriteNothing) {
  const fs::path a = dir / "a.mp4";
  write_file(a, "x");
  const struct {
    std::string project;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"..", {a.string()}, "Invalid project name: \"..\""},
      {".", {a.string()}, "Invalid project name: \".\""},
      {"", {a.string()}, "Invalid project name: \"\""},
      {"p", {}, "No video paths given"},
      {"p", {a.string(), "/v/x'\nfile '/etc/passwd"}, "Failed to write concat file: line break in video path "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    auto r = create_new_video(c.project, c.paths, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(fs::exists(root));
  }
  // A source ffmpeg cannot read fails the merge with ffmpeg's own words.
  auto r = create_new_video("p", {a.string()}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Video merge failed: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(root / "p" / "project.json"));
}

TEST_F(ProjectMedia, ImportCopiesUnderATimeStampedName) {
  write_file(dir / "Clip.MP4", "clip bytes");
  write_file(dir / "talk.WAV", "wav");
  write_file(dir / "archive.tar.mp4", "tar");
  write_file(dir / "song.flac", "flac");
  write_file(dir / "noext", "x");
  fs::create_directories(dir / "folder.mp4");
  const auto stamped = [&](const std::string& project, const std::string& stem, const std::string& ext) {
    return std::regex_replace((root / project / "media").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           "/" + stem + "_[1-9][0-9]{18}\\." + ext;
  };
  const struct {
    std::string file;
    std::optional<std::string> project;
    std::string reply;  // a pattern; "ERR " and the error's start for failures
  } cases[] = {
      {"Clip.MP4", " Demo ", stamped("Demo", "Clip", "mp4")},
      {"archive.tar.mp4", "a:b", stamped("a_b", "archive\\.tar", "mp4")},
      {"talk.WAV", std::nullopt, (dir / "talk.WAV").string()},
      {"talk.WAV", "   ", (dir / "talk.WAV").string()},
      {"song.flac", "Demo", "ERR Unsupported file format"},
      {"noext", "Demo", "ERR Unsupported file format"},
      {"missing.mp4", std::nullopt, "ERR File does not exist"},
      {"missing.mp4", "Demo", "ERR File does not exist"},
      {"folder.mp4", std::nullopt, (dir / "folder.mp4").string()},
      {"folder.mp4", "Demo", "ERR Failed to copy file to project directory: "},
      {"Clip.MP4", "..", "ERR Invalid project name: \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.project.value_or("(none)"));
    auto r = import_media_file((dir / c.file).string(), c.project);
    if (c.reply.rfind("ERR ", 0) == 0) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(("ERR " + r.error()).substr(0, c.reply.size()), c.reply);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.project && !c.project->empty() && c.project->find_first_not_of(' ') != std::string::npos) {
      EXPECT_TRUE(std::regex_match(*r, std::regex(c.reply))) << *r;
      EXPECT_EQ(read_file(*r), read_file(dir / c.file));
    } else {
      EXPECT_EQ(*r, c.reply);
    }
  }
  std::vector<std::string> projects;
  for (const auto& e : fs::directory_iterator(root)) projects.push_back(e.path().filename());
  std::sort(projects.begin(), projects.end());
  EXPECT_EQ(projects, (std::vector<std::string>{"Demo", "a_b"}));
}

}  // namespace
