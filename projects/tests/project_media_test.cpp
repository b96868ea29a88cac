/*
 * Runs real merges and imports inside a temporary application data folder and checks the returned
 * paths, the files on disk and project.json against one another. The fixture redirects the data
 * folder through the environment, so it has to stand before a call resolves a project's folder.
 * Merge cases generate short clips with known lengths, hand them to create_new_video and probe the
 * results. The kill case runs that same call in a forked child, reaps it, then sweeps and compares
 * the media folder with the record. Error cases match the start of a message and look for what
 * must not have been written.
 */
#include "projects/project_media.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_notes.h"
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

// Each path becomes one line, file '...'. A quote cannot be escaped inside single quotes, so it
// closes the string, adds \' and opens it again: John's turns into 'John'\''s'. A line break would
// begin a new entry in the list, so a single such path refuses the whole list, even after a good
// one. No paths give an empty text, not an error.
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
    // rfind with position 0 looks only at the start of the text, so this asks whether the case is
    // marked as an error.
    EXPECT_EQ(r.ok(), c.text.rfind("ERR ", 0) != 0);
  }
}

// Projects under an application data folder of the test's own.
struct ProjectMedia : ::testing::Test {
  // Must stay the first member: those below build their values from it, and members are
  // initialised in the order they are declared.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  // Only a path: the fixture does not create the folder, which lets a test assert that a refused
  // call left it missing.
  fs::path root = dir / "com.quorle";
};

// Merges twice into a project that already has a record: first under the project's own name, then
// under a given output name.
TEST_F(ProjectMedia, MergedVideosBecomeAProject) {
  const fs::path a = dir / "a.mp4", john = dir / "John's clip.mp4";
  quorle::testing::make_test_video(a, {.seconds = 2});
  // A different size from the first clip, so the resolution recorded below shows which source it
  // was taken from.
  quorle::testing::make_test_video(john, {.seconds = 2, .width = 640, .height = 480});
  // The project "a/b" lives in the folder "a_b", while its record and the reply keep the name as
  // given. The seeded keys cover both outcomes: created_at and mediaFiles must survive the merge,
  // source_videos must go from 9 to 2.
  fs::create_directories(root / "a_b");
  write_file(root / "a_b" / "project.json",
             R"({"created_at":"2024-01-01T00:00:00+00:00","mediaFiles":[{"path":"/m.wav"}],"source_videos":9})");

  auto r = create_new_video("a/b", {a.string(), john.string()}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path folder = root / "a_b";
  const fs::path video = (*r)["video_path"].get<std::string>(), audio = (*r)["audio_path"].get<std::string>();
  // A pair of names new to this merge, which differ only in their extension.
  EXPECT_TRUE(std::regex_match(video.filename().string(), std::regex(R"(a_b\.merge-[0-9_]+\.mp4)"))) << video;
  EXPECT_EQ(video.parent_path(), folder / "media");
  EXPECT_EQ(fs::path(video).replace_extension(".mp3"), audio);
  // Two clips of 2 seconds joined end to end give 4; the tolerance allows for whole frames at the
  // end of each stream.
  EXPECT_NEAR(quorle::testing::probe_media(video).duration, 4.0, 0.1);
  EXPECT_NEAR(quorle::testing::probe_media(audio).duration, 4.0, 0.1);
  EXPECT_EQ(quorle::testing::probe_media(audio).audio_codec, "mp3");
  // The list of inputs is a working file and must not remain beside the results.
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
  // The record has to name the first pair here, since that is how the second merge knows which
  // files it replaces.
  write_file(
      folder / "project.json",
      quorle::json::dump(Json{{"created_at", 5}, {"video_path", video.string()}, {"audio_path", audio.string()}}));
  auto named = create_new_video("a/b", {a.string()}, "x:y");
  ASSERT_TRUE(named.ok()) << named.error();
  const fs::path named_video = (*named)["video_path"].get<std::string>();
  // The given name takes the place of the project's in the file name and is folded alike: "x:y"
  // becomes "x_y".
  EXPECT_TRUE(named_video.filename().string().starts_with("x_y.merge-")) << named_video;
  auto again = quorle::json::parse(read_file(folder / "project.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["video_path"], named_video.string());
  // The pair the record named before goes once the new one is recorded.
  std::vector<std::string> media;
  for (const auto& e : fs::directory_iterator(folder / "media")) media.push_back(e.path().filename().string());
  std::sort(media.begin(), media.end());
  // In sorted order .mp3 comes before .mp4, so the audio file is expected first.
  EXPECT_EQ(media, (std::vector<std::string>{fs::path(named_video).replace_extension(".mp3").filename().string(),
                                             named_video.filename().string()}));
  EXPECT_TRUE((*again)["created_at"].is_string());
  EXPECT_EQ((*again)["source_videos"], 1);
}

// The merged pair is one result: a merge killed at any moment leaves, after
// the next start's sweeps, a record that names a whole pair of one merge and
// nothing else in the media folder, hidden names included.
TEST_F(ProjectMedia, AMergeKilledAnywhereLeavesOneRecordedPair) {
  // The child inherits this setting through fork, so temporary files that follow TMPDIR land in
  // the test's directory for parent and child alike.
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path a = dir / "a.mp4", media = root / "p" / "media";
  quorle::testing::make_test_video(a, {.seconds = 4, .width = 64, .height = 48});
  const auto started = std::chrono::steady_clock::now();
  // Serves twice: it leaves a complete pair on record, so even a kill at 0 us has one to fall back
  // on, and its duration sets the range for the kill moments.
  ASSERT_TRUE(create_new_video("p", {a.string()}, std::nullopt).ok());  // the earlier pair
  const auto length =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  // The fixed seed repeats the same generator sequence in each run; the moments still scale with
  // the measured length.
  std::mt19937 seeded(127);
  for (int i = 0; i < 16; ++i) {
    auto at = std::uniform_int_distribution<long>(0, length)(seeded);
    // A kill that comes too late is tried again at half the time, up to four merges in all: 8000
    // us, then 4000, 2000 and 1000.
    for (int attempt = 0;; ++attempt) {
      SCOPED_TRACE(std::to_string(at) + " us into the merge");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child leaves through _exit, so it runs neither the fixture's destructors nor the exit
      // handlers it copied from the parent. The alarm ends it should the merge hang.
      if (child == 0) {
        ::alarm(60);
        ::_exit(create_new_video("p", {a.string()}, std::nullopt).ok() ? 0 : 1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(at));
      ::kill(child, SIGKILL);
      // Until it is reaped, a child that has already ended keeps its pid, so the kill above cannot
      // hit another process. The status then tells a kill from a normal end.
      int status = 0;
      ::waitpid(child, &status, 0);
      // What the next start sweeps, once the killed merge's ffmpeg has ended with it.
      std::vector<std::string> left;
      // Up to 60 rounds with 50 ms pauses, about 3 seconds. Both sweeps run again in each round,
      // because a file still being written in one may be free to go in the next.
      for (int tries = 0; tries < 60; ++tries) {
        quorle::platform::sweep_noted_outputs();
        sweep_unrecorded_merged_media();
        left.clear();
        for (const auto& e : fs::directory_iterator(media)) left.push_back(e.path().filename().string());
        // Two files only end the waiting; whether they are the recorded two is checked below.
        if (left.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      auto doc = quorle::json::parse(read_file(root / "p" / "project.json"));
      ASSERT_TRUE(doc.ok());
      const fs::path video = (*doc)["video_path"].get<std::string>(), audio = (*doc)["audio_path"].get<std::string>();
      EXPECT_EQ(fs::path(video).replace_extension(".mp3"), audio);
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{audio.filename().string(), video.filename().string()}));
      // Either pair may be the recorded one, the earlier or the new. Both come from the same 4
      // second source, so the expected length holds for both, and a truncated file would fall
      // short.
      EXPECT_NEAR(quorle::testing::probe_media(video).duration, 4.0, 0.1);
      EXPECT_NEAR(quorle::testing::probe_media(audio).duration, 4.0, 0.1);
      EXPECT_EQ((*doc)["audio_size"], fs::file_size(audio));
      if (WIFSIGNALED(status)) break;
      // The merge ended first this time (the machine ran faster than when it was
      // measured): an earlier moment of the same draw.
      ASSERT_LT(attempt, 3) << "no kill landed before the merge ended";
      at /= 2;
    }
  }
}

// Names, an empty list and line breaks are refused before a folder is made, so not even the root
// may exist after these cases.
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
  EXPECT_EQ(r.error().rfind("Video merge failed\n", 0), 0u) << r.error();
  // Unlike the cases above, this merge gets as far as running ffmpeg, so only the absence of a
  // record is required.
  EXPECT_FALSE(fs::exists(root / "p" / "project.json"));
}

TEST_F(ProjectMedia, ImportCopiesUnderATimeStampedName) {
  write_file(dir / "Clip.MP4", "clip bytes");
  write_file(dir / "talk.WAV", "wav");
  write_file(dir / "archive.tar.mp4", "tar");
  write_file(dir / "song.flac", "flac");
  write_file(dir / "noext", "x");
  // A directory with an accepted extension passes the format check and fails only when it is
  // copied.
  fs::create_directories(dir / "folder.mp4");
  // Builds the pattern for a copied file. The folder is escaped, since $& stands for the matched
  // character: "." becomes "\.". The stem is inserted as it is, so a caller escapes its own dots,
  // as in "archive\\.tar". After it come an underscore, 19 digits without a leading zero, and the
  // extension in lower case.
  const auto stamped = [&](const std::string& project, const std::string& stem, const std::string& ext) {
    return std::regex_replace((root / project / "media").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           "/" + stem + "_[1-9][0-9]{18}\\." + ext;
  };
  // Without a project, or with one made of spaces, the source path comes back unchanged and
  // nothing is copied. Otherwise the name is trimmed and folded: " Demo " gives "Demo", "a:b"
  // gives "a_b".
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
    // True when the file was copied, so the reply is a pattern; otherwise it is a plain path and
    // is compared exactly.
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
  // The refused ".." and the imports without a project add no folder. Upper case sorts before
  // lower case here, hence "Demo" first.
  EXPECT_EQ(projects, (std::vector<std::string>{"Demo", "a_b"}));
}

}  // namespace
