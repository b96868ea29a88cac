/*
 * Checks where the ffmpeg and ffprobe programs are looked for, and what a caller is told when
 * there are none. Most tests build a small tree in a scratch folder and hand the search a made-up
 * program path and environment, so the machine's own setup has no say. One test runs the search on
 * the real system instead. The last group goes through the creation of a video editor, which
 * checks its input file first and then relies on the same search, and pins the editor's error
 * texts.
 */
#include "media/ffmpeg_locate.h"

#include <gtest/gtest.h>

#include <map>

#include "media/video_editor.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;
using quorle::media::find_ffmpeg;
using quorle::media::find_ffprobe;
using quorle::media::ProgramSearch;
using quorle::testing::TempDir;
using quorle::testing::write_script;

namespace {

#if defined(__x86_64__)
// The bundled name carries the target's triple, so the expected name has to follow the
// architecture the test is built for.
const std::string kTripleName = "ffmpeg-x86_64-unknown-linux-gnu";
#else
const std::string kTripleName = "ffmpeg-aarch64-unknown-linux-gnu";
#endif

// A layout: the program lives in app/bin; `files` and `dirs` are created
// relative to the scratch folder; env values may use {root}.
struct Layout {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::map<std::string, std::string> env;
};

// Builds the tree on disk, then a search whose program path and variables come from the layout
// alone. A variable the layout does not list reads as unset, even if the real environment has it.
ProgramSearch search_in(const TempDir& tmp, const Layout& l) {
  fs::create_directories(tmp / "app/bin");
  for (const auto& d : l.dirs) fs::create_directories(tmp / d);
  for (const auto& f : l.files) {
    fs::create_directories((tmp / f).parent_path());
    write_script(tmp / f, "#!/bin/sh\n");
  }
  write_script(tmp / "app/bin/quorle", "#!/bin/sh\n");
  ProgramSearch s;
  s.exe = tmp / "app/bin/quorle";
  std::map<std::string, std::string> env;
  for (auto [k, v] : l.env) {
    // The pair is taken by copy so that the value can be edited here. The loop goes on until no
    // {root} is left, as one PATH value may hold several; 6 is the length of that marker.
    for (std::size_t at; (at = v.find("{root}")) != std::string::npos;) v.replace(at, 6, tmp.path().string());
    env[k] = v;
  }
  // The map is captured by copy because the search outlives this function's locals.
  s.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Most cases offer several candidates and name the one that must win. The order is
// QUORLE_FFMPEG_PATH, FFMPEG_PATH, the program's folder, its binaries folder, then PATH. Beside
// the program, both names are tried in one folder before the next folder; on PATH the plain name
// is tried in all folders before the triple name. A folder is accepted from a variable or at a
// bundled place, but not on PATH.
TEST(FindFfmpeg, SearchOrder) {
  struct Case {
    const char* what;
    Layout layout;
    std::string expected;  // relative to the scratch folder, or as given
  } cases[] = {
      {"beside the program before PATH",
       {{"app/bin/ffmpeg", "sys/ffmpeg"}, {}, {{"PATH", "{root}/sys"}}},
       "app/bin/ffmpeg"},
      {"the program's folder before its binaries folder",
       {{"app/bin/ffmpeg", "app/bin/binaries/ffmpeg"}, {}, {}},
       "app/bin/ffmpeg"},
      {"folder order before name order",
       {{"app/bin/" + kTripleName, "app/bin/binaries/ffmpeg"}, {}, {}},
       "app/bin/" + kTripleName},
      {"the plain name first in one folder", {{"app/bin/" + kTripleName, "app/bin/ffmpeg"}, {}, {}}, "app/bin/ffmpeg"},
      {"a folder named ffmpeg at a bundled place counts",
       {{}, {"app/bin/binaries/ffmpeg"}, {}},
       "app/bin/binaries/ffmpeg"},
      {"never above the program's folder",
       {{"app/ffmpeg", "app/binaries/ffmpeg", "app/Resources/ffmpeg", "sys/ffmpeg"}, {}, {{"PATH", "{root}/sys"}}},
       "sys/ffmpeg"},
      {"QUORLE_FFMPEG_PATH wins over everything",
       {{"custom/one", "custom/two", "app/bin/ffmpeg"},
        {},
        {{"QUORLE_FFMPEG_PATH", "{root}/custom/one"}, {"FFMPEG_PATH", "{root}/custom/two"}}},
       "custom/one"},
      {"a variable naming nothing is passed over",
       {{"custom/two", "app/bin/ffmpeg"},
        {},
        {{"QUORLE_FFMPEG_PATH", "{root}/missing"}, {"FFMPEG_PATH", "{root}/custom/two"}}},
       "custom/two"},
      {"a variable naming a folder is taken as it is",
       {{}, {"custom"}, {{"QUORLE_FFMPEG_PATH", "{root}/custom"}}},
       "custom"},
      {"PATH skips a folder named ffmpeg and takes a later file",
       {{"b/ffmpeg"}, {"a/ffmpeg"}, {{"PATH", "{root}/a:{root}/a:{root}/b"}}},
       "b/ffmpeg"},
      {"PATH: the plain name over the whole PATH before the triple name",
       {{"a/" + kTripleName, "b/ffmpeg"}, {}, {{"PATH", "{root}/a:{root}/b"}}},
       "b/ffmpeg"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, otherwise a program left by an earlier case could win.
    TempDir tmp;
    auto r = find_ffmpeg(search_in(tmp, c.layout));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, tmp / c.expected) << c.what;
  }
}

TEST(FindFfmpeg, NotFoundNamesTheFourPlacesAndTheFolder) {
  TempDir tmp;
  // None of the three PATH entries holds an ffmpeg, and they do not raise the count in the
  // message: 4 fits two names in each of the two bundled folders.
  auto s = search_in(tmp, {{}, {"empty"}, {{"PATH", "{root}/empty:/nowhere:/nowhere2"}}});
  testing::internal::CaptureStderr();
  auto r = find_ffmpeg(s);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  const std::string expected =
      "FFmpeg binary not found in any candidate location.\nSearched 4 locations.\nExe directory: \"" +
      (tmp / "app/bin").string() + "\"\nPlease ensure FFmpeg is bundled correctly in the application.";
  EXPECT_EQ(r.error(), expected);
  // The log line is the returned error itself, with a prefix and a line feed.
  EXPECT_EQ(err, "[FFMPEG] ERROR: " + expected + "\n");
}

TEST(FindFfmpeg, WithoutTheProgramPathItFailsBeforeReadingVariables) {
  TempDir tmp;
  auto s = search_in(tmp, {{"custom/ffmpeg"}, {}, {{"QUORLE_FFMPEG_PATH", "{root}/custom/ffmpeg"}}});
  // The variable names a file that exists, so a search that read it first would succeed; the
  // failed program path has to end the search before that.
  s.exe = quorle::fail("No such file or directory");
  testing::internal::CaptureStderr();
  auto r = find_ffmpeg(s);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not get current executable path: No such file or directory");
}

// In the first case the ffprobe beside the chosen ffmpeg beats a bundled one. The other layouts
// hold no ffmpeg at all, so failing to find ffmpeg must not end the search for ffprobe. In the
// last one the only ffprobe lies above the program's folder, which is not searched.
TEST(FindFfprobe, FollowsTheChosenFfmpegThenBundledThenPath) {
  struct Case {
    const char* what;
    Layout layout;
    std::string expected;  // empty: not found
  } cases[] = {
      {"beside the ffmpeg a variable names",
       {{"custom/ffmpeg", "custom/ffprobe", "app/bin/ffprobe"}, {}, {{"FFMPEG_PATH", "{root}/custom/ffmpeg"}}},
       "custom/ffprobe"},
      {"bundled before PATH",
       {{"app/bin/binaries/ffprobe", "sys/ffprobe"}, {}, {{"PATH", "{root}/sys"}}},
       "app/bin/binaries/ffprobe"},
      {"the distribution's on PATH", {{"sys/ffprobe"}, {}, {{"PATH", "{root}/sys"}}}, "sys/ffprobe"},
      {"nowhere", {{"app/ffprobe"}, {}, {{"PATH", "{root}/none"}}}, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto r = find_ffprobe(search_in(tmp, c.layout));
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), "ffprobe binary not found in any candidate location");
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, tmp / c.expected) << c.what;
    }
  }
}

// Uses the real environment, so both programs must be installed under their plain names for this
// to pass.
TEST(FindFfmpeg, TheRealSearchFindsTheInstalledPrograms) {
  auto ffmpeg = find_ffmpeg();
  auto ffprobe = find_ffprobe();
  ASSERT_TRUE(ffmpeg.ok()) << ffmpeg.error();
  ASSERT_TRUE(ffprobe.ok()) << ffprobe.error();
  EXPECT_EQ(ffmpeg->filename(), "ffmpeg");
  EXPECT_EQ(ffprobe->filename(), "ffprobe");
}

}  // namespace

namespace {

using quorle::media::video_editor_error_display;
using quorle::media::VideoEditor;
using quorle::media::VideoEditorError;

TEST(NewVideoEditor, NeedsAnExistingInputBeforeLookingForFfmpeg) {
  TempDir tmp;
  // This folder does not exist yet. Until it is made further down, PATH leads nowhere and the
  // search for ffmpeg fails.
  quorle::testing::ScopedEnv path("PATH", (tmp / "empty").string());
  // Both the input and ffmpeg are missing here; that the error names the input shows which is
  // checked first.
  auto missing = quorle::media::new_video_editor((tmp / "gone.mp4").string());
  ASSERT_TRUE(std::holds_alternative<VideoEditorError>(missing));
  EXPECT_EQ(video_editor_error_display(std::get<VideoEditorError>(missing)),
            "Invalid input file: File does not exist: " + (tmp / "gone.mp4").string());

  // One byte is enough, since creating the editor asks only that the file exists and does not read
  // it as a video.
  quorle::testing::write_file(tmp / "in.mp4", "x");
  testing::internal::CaptureStderr();
  auto no_ffmpeg = quorle::media::new_video_editor((tmp / "in.mp4").string());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[FFMPEG] ERROR: "), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<VideoEditorError>(no_ffmpeg));
  EXPECT_EQ(video_editor_error_display(std::get<VideoEditorError>(no_ffmpeg)), "FFmpeg binary not found");

  // The folder PATH already names now appears with a program in it, so the same call succeeds
  // without any variable changing.
  fs::create_directory(tmp / "empty");
  write_script(tmp / "empty/ffmpeg", "#!/bin/sh\n");
  auto ok = quorle::media::new_video_editor((tmp / "in.mp4").string());
  ASSERT_TRUE(std::holds_alternative<VideoEditor>(ok));
  EXPECT_EQ(std::get<VideoEditor>(ok).ffmpeg_path, tmp / "empty/ffmpeg");
  EXPECT_TRUE(std::get<VideoEditor>(ok).segments.empty());
}

TEST(VideoEditorError, DisplayTexts) {
  using K = VideoEditorError::Kind;
  // Numbers are shown in their short form: 3.0 prints as 3. The other kinds show only their text
  // and leave the two numbers unset.
  EXPECT_EQ(video_editor_error_display({K::InvalidSegment, "", 3.0, 0.25}), "Invalid segment: start=3, length=0.25");
  EXPECT_EQ(video_editor_error_display({K::FfmpegCommandFailed, "exit 1"}), "FFmpeg command failed: exit 1");
  EXPECT_EQ(video_editor_error_display({K::IoError, "Permission denied"}), "IO error: Permission denied");
}

}  // namespace
