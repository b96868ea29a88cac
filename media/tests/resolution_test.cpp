/*
 * Finds the size of a video in the text ffmpeg prints about it. The parser is tested on text
 * alone, and gives no value when no line qualifies. The probe runs ffmpeg and passes on a size it
 * finds, or warns and uses 1280x720 when there is none. Only the parser can therefore tell "no
 * size" from a real 1280x720.
 */
#include "media/resolution.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

using quorle::media::parse_video_resolution;
using quorle::media::probe_video_resolution;
using quorle::testing::run_tool;
using quorle::testing::TempDir;

namespace {

using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(VideoResolution, ParsesTheFirstStreamLineWithASize) {
  // A size must be a word of its own made of two numbers: "640x480," fails on its comma and
  // "x265x2" on its first letter, while "+720x+576" passes, as a plus sign is accepted. The line
  // must also contain "Video:", so the size on the audio line is ignored.
  struct Case {
    const char* what;
    std::string text;
    Size expected;
  } cases[] = {
      {"the usual stream line",
       "  Stream #0:0: Video: h264 (High) (avc1 / 0x1f), yuv420p, 1920x1080 [SAR 1:1 DAR 16:9], 25 fps\n",
       std::pair{1920u, 1080u}},
      {"a size glued to a comma is not one", "  Stream #0:0: Video: h264, yuv420p, 640x480, 25 fps\n", std::nullopt},
      {"encoder names are never sizes", "  Video: h264 libx264 x265x2 1280x536\n", std::pair{1280u, 536u}},
      {"the first qualifying line wins",
       "Input\n  Stream #0:0: Video: vp9, 854x480 fps\r\nOutput\n  Stream #0:0: Video: wrapped_avframe, 320x240 q\n",
       std::pair{854u, 480u}},
      {"lines without a size are passed over", "  Video: none here\n  Video: mpeg4 +720x+576 x\n",
       std::pair{720u, 576u}},
      {"no Video: at all", "  Stream #0:0: Audio: aac, 44100 Hz, 1280x720\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_video_resolution(c.text), c.expected) << c.what;
}

TEST(VideoResolution, ProbesARealFileAndFallsBackForAudio) {
  TempDir tmp;
  run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:d=1", "-c:v", "libx264",
                      (tmp / "v.mp4").string()});
  run_tool("sox", {"-n", (tmp / "a.wav").string(), "synth", "0.5", "sine", "440"});
  auto v = probe_video_resolution("ffmpeg", (tmp / "v.mp4").string());
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, (std::pair{352u, 288u}));

  // Capture starts after the first probe, so the text compared is the output of this one call.
  testing::internal::CaptureStdout();
  auto a = probe_video_resolution("ffmpeg", (tmp / "a.wav").string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "⚠️ 无法获取视频分辨率，使用默认值 1280x720\n");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (std::pair{1280u, 720u}));

  // The video is good and only the program is missing. That is an error, not a reason for the
  // default size.
  auto missing = probe_video_resolution(tmp / "no-ffmpeg", (tmp / "v.mp4").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to run ffmpeg: No such file or directory");
}

}  // namespace
