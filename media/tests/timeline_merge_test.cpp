/*
 * Checks how clips on a timeline are joined into one audio or video file. A plan is made first:
 * clips are ordered by start time, their sources become numbered inputs, and a filter graph is
 * written together with the timeline's length. The merge then runs ffmpeg and returns that length
 * or an error. Audio clips are delayed to their place and mixed, while video clips are set end to
 * end. The plans are compared as text; the later tests run the merges.
 */
#include "media/timeline_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

using namespace quorle::media;
using quorle::MediaClip;

// The arguments are the place on the timeline, the length, and the start within the source, all in
// seconds.
MediaClip clip(std::string path, double at, double duration, double from) {
  MediaClip c;
  c.file_path = std::move(path);
  c.timeline_start_sec = at;
  c.duration_sec = duration;
  c.source_start_sec = from;
  c.input_index = 7;  // never used: inputs are numbered here
  return c;
}

TEST(AudioMergePlan, Forms) {
  // Given out of order on purpose: a.wav starts first and becomes input 0. The length is the
  // latest end, 3 + 4 = 7, and not the sum of the clips. Each track is padded to it, and b.wav is
  // delayed by 3000 ms on both channels.
  auto two = audio_merge_plan({clip("b.wav", 3, 4, 0), clip("a.wav", 0, 5, 10)});
  EXPECT_EQ(two.inputs, (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_EQ(two.length, 7);
  EXPECT_EQ(two.graph,
            "[0:a]atrim=start=10:duration=5[at0];[at0]adelay=0|0[ad0];[ad0]apad=whole_dur=7[ap0];"
            "[1:a]atrim=start=0:duration=4[at1];[at1]adelay=3000|3000[ad1];[ad1]apad=whole_dur=7[ap1];"
            "[ap0][ap1]amix=inputs=2:duration=longest[mixed];[mixed]loudnorm=I=-20:TP=-1:LRA=11[out]");

  // A start of 3.0625 s is 3062.5 ms and is rounded up to 3063. With one clip there is no mixing
  // step, and the loudness target is -14 where the mix above has -20.
  auto one = audio_merge_plan({clip("a.wav", 3.0625, 58.4375, 0)});
  EXPECT_EQ(one.graph,
            "[0:a]atrim=start=0:duration=58.4375[at0];[at0]adelay=3063|3063[ad0];[ad0]apad=whole_dur=61.5[ap0];"
            "[ap0]loudnorm=I=-14:TP=-1:LRA=11[out]");

  // Two clips from one file share a single input, so the second also reads from [0:a], starting at
  // 5 s.
  auto same = audio_merge_plan({clip("a.wav", 0, 1, 0), clip("a.wav", 1, 1, 5)});
  EXPECT_EQ(same.inputs.size(), 1u);
  EXPECT_NE(same.graph.find("[0:a]atrim=start=5"), std::string::npos);
}

TEST(VideoMergePlan, Forms) {
  // The height 720 gives a frame of 1280x720. The picture is shrunk or enlarged to fit inside it
  // and centred with bars, so its shape is kept.
  auto one = video_merge_plan({clip("v.mp4", 0, 4, 2)}, 720);
  EXPECT_EQ(one.graph,
            "[0:v]zscale=dither=error_diffusion,format=yuv420p[fmt0];"
            "[fmt0]trim=start=2:duration=4,setpts=PTS-STARTPTS,fps=30[trim0];"
            "[trim0]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(1280-(iw))/2:(720-(ih))/2,"
            "setsar=1[scaled0];[scaled0]copy[vout]");
  auto three = video_merge_plan({clip("c.mp4", 10, 1, 0), clip("a.mp4", 0, 1, 0), clip("b.mp4", 5, 1, 0)}, 480);
  EXPECT_EQ(three.inputs, (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4"}));
  // The last clip ends at 10 + 1 = 11, although the pictures together last 3 seconds: concat
  // leaves no gaps.
  EXPECT_EQ(three.length, 11);
  EXPECT_NE(three.graph.find("[2:v]zscale=dither=error_diffusion,format=yuv420p[fmt2]"), std::string::npos);
  // What follows the last semicolon is the final filter, which must take the clips in timeline
  // order.
  EXPECT_EQ(three.graph.substr(three.graph.rfind(';') + 1), "[scaled0][scaled1][scaled2]concat=n=3:v=1:a=0[vout]");
}

TEST(TimelineMerge, EmptyTimelineRunsNothing) {
  // Starting this program would fail, so a length of 0 shows that none was started.
  const std::filesystem::path no_ffmpeg = "/nonexistent/ffmpeg";
  EXPECT_EQ(std::get<double>(merge_audio_clips({}, "/nonexistent/a.mp3", no_ffmpeg)), 0);
  EXPECT_EQ(std::get<double>(merge_video_clips({}, "/nonexistent/v.mp4", no_ffmpeg, 720)), 0);
}

TEST(TimelineMerge, FailuresCarryFfmpegsWords) {
  quorle::testing::TempDir dir;
  auto r = merge_video_clips({clip((dir / "missing.mp4").string(), 0, 1, 0)}, dir / "v.mp4", "ffmpeg", 720);
  ASSERT_TRUE(std::holds_alternative<TimelineError>(r));
  const std::string text = std::get<TimelineError>(r).display();
  // Searching backwards from position 0 can match only at the beginning, so this tests the start
  // of the text. ffmpeg's own output, which names the file, comes after the line break.
  EXPECT_EQ(text.rfind("FFmpeg command failed: Video merge failed\n", 0), 0u) << text;
  EXPECT_NE(text.find("missing.mp4"), std::string::npos);
  // Here the program cannot be started at all. The reason given by the system follows the prefix
  // and is not compared.
  auto start = merge_audio_clips({clip("a.wav", 0, 1, 0)}, dir / "a.mp3", dir / "no-such-ffmpeg");
  ASSERT_TRUE(std::holds_alternative<TimelineError>(start));
  EXPECT_EQ(std::get<TimelineError>(start).display().rfind(
                "FFmpeg command failed: Audio merge failed: 启动 FFmpeg 失败: ", 0),
            0u);
}

// Sources at 44.1 kHz: the timeline still lasts as long as its last clip.
TEST(TimelineMerge, AudioExampleLastsSevenSeconds) {
  quorle::testing::TempDir dir;
  quorle::testing::make_test_tone(dir / "a.wav", 20, 44100);
  quorle::testing::make_test_tone(dir / "b.wav", 10, 44100);
  const auto out = dir / "mix.mp3";
  // Seconds 10 to 15 of a.wav play at 0–5 and the first four seconds of b.wav at 3–7, so the two
  // overlap from 3 to 5.
  auto r = merge_audio_clips({clip((dir / "a.wav").string(), 0, 5, 10), clip((dir / "b.wav").string(), 3, 4, 0)}, out,
                             "ffmpeg");
  ASSERT_TRUE(std::holds_alternative<double>(r)) << std::get<TimelineError>(r).display();
  EXPECT_EQ(std::get<double>(r), 7);
  const auto facts = quorle::testing::probe_media(out);
  EXPECT_EQ(facts.audio_codec, "mp3");
  EXPECT_NEAR(facts.duration, 7.0, 0.1);
}

// 25 and 30 fps sources of different shapes, the second cut from its middle:
// the encode ends, at 1280 wide, as long as the clips together.
TEST(TimelineMerge, VideoOfMixedFrameRatesEnds) {
  quorle::testing::TempDir dir;
  quorle::testing::make_test_video(dir / "a.mp4",
                                   {.seconds = 3, .width = 320, .height = 240, .fps = 25, .audio = false});
  quorle::testing::make_test_video(dir / "b.mp4",
                                   {.seconds = 3, .width = 240, .height = 320, .fps = 30, .audio = false});
  const auto out = dir / "timeline.mp4";
  auto r = merge_video_clips({clip((dir / "a.mp4").string(), 0, 1.5, 0.5), clip((dir / "b.mp4").string(), 4, 1.5, 1)},
                             out, "ffmpeg", 720);
  ASSERT_TRUE(std::holds_alternative<double>(r)) << std::get<TimelineError>(r).display();
  // The returned length is that of the timeline, 4 + 1.5 = 5.5, gap included. The file itself
  // holds 1.5 + 1.5 = 3 seconds of picture.
  EXPECT_EQ(std::get<double>(r), 5.5);
  const auto facts = quorle::testing::probe_media(out);
  // The upright 240x320 source becomes 540x720, with bars of 370 on each side to fill 1280.
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 720);
  EXPECT_EQ(facts.audio_codec, "");
  EXPECT_NEAR(facts.duration, 3.0, 0.1);
}

}  // namespace
