/*
 * Renders small timelines with timeline_to_media and timeline_to_mp3 and checks the replies
 * against the files in the project's media folder. Both take the timeline as JSON text; the first
 * answers with JSON text holding success, result and error, the second with a result object. The
 * tests therefore pass the same text to both and compare how each reports success, an empty
 * timeline and failure.
 */
#include "projects/timeline_media.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::json::Json;
using quorle::testing::TempDir;
using quorle::testing::write_file;

// One timeline entry: the clip is placed at second at and plays duration seconds of the file,
// beginning at second from of the source.
Json clip(const fs::path& file, double at, double duration, double from) {
  return {{"track_index", 0},         {"timeline_start_sec", at}, {"input_index", 0},
          {"duration_sec", duration}, {"source_start_sec", from}, {"file_path", file.string()}};
}

struct Timeline : ::testing::Test {
  TempDir dir;
  fs::path project = dir / "proj";
  // Not created here: the calls under test have to make the project and media folders themselves.
  fs::path media = project / "media";

  Json to_media(const Json& timeline, const std::string& name) {
    auto reply = Json::parse(timeline_to_media(quorle::json::dump(timeline), project.string(), name));
    return reply;
  }
};

TEST_F(Timeline, RendersBothListsNamedAfterTheTimeline) {
  const fs::path a = dir / "a.mp4", john = dir / "John's clip.mp4";
  quorle::testing::make_test_video(a, {.seconds = 2});
  quorle::testing::make_test_video(john, {.seconds = 2});
  // Both lists end at 2.5: the video clips cover 0 to 1 and 1 to 2.5, the audio clip 0.5 to 2.5.
  // So the duration is the end of the last clip, not the sum of the lengths, which would be 2 for
  // the audio with its silent start. The second video clip uses its source from 0.5 to 2, right up
  // to its end.
  const Json timeline = {{"video_clips", {clip(a, 0, 1, 0), clip(john, 1, 1.5, 0.5)}},
                         {"audio_clips", {clip(john, 0.5, 2, 0)}}};
  const Json reply = to_media(timeline, "tl:1");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_FALSE(reply.contains("error"));
  const Json& r = reply["result"];
  EXPECT_EQ(r["audio_file"], (media / "tl_1.mp3").string());
  EXPECT_EQ(r["video_file"], (media / "tl_1.mp4").string());
  EXPECT_EQ(r["project_dir"], project.string());
  // The reported length is computed from the timeline, so it is compared exactly; the rendered
  // files get a tolerance.
  EXPECT_EQ(r["audio_duration"], 2.5);
  EXPECT_EQ(r["video_duration"], 2.5);
  EXPECT_NEAR(quorle::testing::probe_media(media / "tl_1.mp3").duration, 2.5, 0.1);
  const auto video = quorle::testing::probe_media(media / "tl_1.mp4");
  EXPECT_NEAR(video.duration, 2.5, 0.1);
  EXPECT_EQ(video.height, 720);

  auto mp3 = timeline_to_mp3(quorle::json::dump(timeline), project.string(), "only audio");
  ASSERT_TRUE(mp3.ok()) << mp3.error();
  EXPECT_EQ(*mp3, (quorle::TimelineAudioInfo{(media / "only audio.mp3").string(), 2.5, project.string()}));
  // The timeline has video clips too, but the audio command renders none of them.
  EXPECT_FALSE(fs::exists(media / "only audio.mp4"));

  // A later run without audio clips still names the audio file; the old one is left as it was.
  const Json video_only = to_media({{"video_clips", {clip(a, 0, 1, 0)}}}, "tl:1");
  EXPECT_EQ(video_only["result"]["audio_file"], (media / "tl_1.mp3").string());
  EXPECT_EQ(video_only["result"]["audio_duration"], 0.0);
  EXPECT_EQ(video_only["result"]["video_file"], (media / "tl_1.mp4").string());
  EXPECT_TRUE(fs::exists(media / "tl_1.mp3"));
}

// A missing list, a null and an empty array all count as no clips. The reply still succeeds and
// names both files, with durations of 0, though neither is written.
TEST_F(Timeline, EmptyTimelineWritesNothing) {
  for (const char* text : {"{}", R"({"video_clips":null,"audio_clips":[]})"}) {
    SCOPED_TRACE(text);
    const Json reply = Json::parse(timeline_to_media(text, project.string(), "t"));
    EXPECT_EQ(reply,
              Json::parse(R"({"result":{"audio_duration":0.0,"audio_file":")" + (media / "t.mp3").string() +
                          R"(","project_dir":")" + project.string() + R"(","video_duration":0.0,"video_file":")" +
                          (media / "t.mp4").string() + R"("},"success":true})"));
    auto mp3 = timeline_to_mp3(text, project.string(), "t");
    ASSERT_TRUE(mp3.ok()) << mp3.error();
    EXPECT_EQ(*mp3, (quorle::TimelineAudioInfo{(media / "t.mp3").string(), 0.0, project.string()}));
    // The media folder is made even so, which means the second text runs with it already there.
    EXPECT_TRUE(fs::is_directory(media));
    EXPECT_TRUE(fs::is_empty(media));
  }
}

TEST_F(Timeline, Failures) {
  write_file(dir / "x.mp4", "plain text");
  // A regular file given as the project folder, so no media folder can be created below it.
  write_file(dir / "file", "");
  const std::string bad_audio = quorle::json::dump(Json{{"audio_clips", {clip(dir / "x.mp4", 0, 1, 0)}}});
  const std::string bad_video = quorle::json::dump(Json{{"video_clips", {clip(dir / "x.mp4", 0, 1, 0)}}});
  const struct {
    // Both errors are the expected beginnings of messages, since ffmpeg's own output may follow.
    // An empty mp3_error means that the audio command must succeed.
    std::string timeline, project, media_error, mp3_error;
  } cases[] = {
      {"{} x", project.string(), "Invalid timeline JSON: trailing characters at line 1 column 4",
       "Invalid input: Invalid timeline JSON: trailing characters at line 1 column 4"},
      {"{}", (dir / "file").string(), "Failed to create media directory: ", "IO error: "},
      {bad_audio, project.string(), "Audio merge failed: FFmpeg command failed: Audio merge failed\n",
       "FFmpeg command failed: Audio merge failed\n"},
      {bad_video, project.string(), "Video merge failed: FFmpeg command failed: Video merge failed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeline);
    const Json reply = Json::parse(timeline_to_media(c.timeline, c.project, "t"));
    EXPECT_EQ(reply["success"], false);
    // A failed reply still carries a result, as an empty object.
    EXPECT_EQ(reply["result"], Json::object());
    const std::string error = reply["error"];
    EXPECT_EQ(error.substr(0, c.media_error.size()), c.media_error);
    // The same input goes to the second command, which words its errors differently: the trailing
    // x in "{} x", at column 4, gains the prefix "Invalid input: ".
    auto mp3 = timeline_to_mp3(c.timeline, c.project, "t");
    if (c.mp3_error.empty()) {
      EXPECT_TRUE(mp3.ok());  // the audio command ignores video clips
    } else {
      ASSERT_FALSE(mp3.ok());
      EXPECT_EQ(mp3.error().substr(0, c.mp3_error.size()), c.mp3_error);
    }
  }
}

}  // namespace
