/*
 * Covers cutting ranges out of a video, from the arithmetic to a finished file. Ranges are pairs
 * of start and length in seconds, both for what is removed and for what is kept. The removed
 * ranges and the duration give the kept ranges, these become an ffmpeg filter graph, and the
 * render runs it. Duration errors are provoked with a script in place of ffmpeg; the last test
 * uses the real program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/video_editor.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

using namespace quorle::media;
using Ranges = std::vector<std::pair<double, double>>;

TEST(KeptSegments, Table) {
  // In the first case 10–15 and 12–22 merge into 10–22, which leaves 0–10 and 22–60, written as
  // {22, 38}. Touching ranges leave no empty piece between them, and a removal running past the
  // end leaves no tail.
  const struct {
    const char* name;
    Ranges removed;
    double duration;
    Ranges kept;
  } cases[] = {
      {"overlapping merge", {{10, 5}, {12, 10}}, 60, {{0, 10}, {22, 38}}},
      {"touching merge", {{10, 5}, {15, 5}}, 60, {{0, 10}, {20, 40}}},
      {"from the start", {{0, 5}}, 60, {{5, 55}}},
      {"out of order", {{30, 5}, {10, 5}}, 60, {{0, 10}, {15, 15}, {35, 25}}},
      {"past the end", {{50, 20}}, 60, {{0, 50}}},
      {"after the end", {{70, 5}}, 60, {{0, 70}}},
      {"everything", {{0, 60}}, 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept_segments(c.removed, c.duration), c.kept);
  }
}

TEST(KeptSegmentsGraph, Forms) {
  // The graph wants end times, so {15, 45} becomes start=15:end=60. Each piece has its timestamps
  // set back to zero, and concat takes video and audio in turn, piece by piece.
  EXPECT_EQ(kept_segments_graph({{0, 12.5}, {15, 45}}),
            "[0:v]trim=start=0:end=12.5,setpts=PTS-STARTPTS[v0];[0:a]atrim=start=0:end=12.5,asetpts=PTS-STARTPTS[a0];"
            "[0:v]trim=start=15:end=60,setpts=PTS-STARTPTS[v1];[0:a]atrim=start=15:end=60,asetpts=PTS-STARTPTS[a1];"
            "[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]");
  // A single piece needs no concat, so its filters write straight to the output labels.
  EXPECT_EQ(kept_segments_graph({{5, 55}}),
            "[0:v]trim=start=5:end=60,setpts=PTS-STARTPTS[outv];[0:a]atrim=start=5:end=60,asetpts=PTS-STARTPTS[outa]");
}

TEST(AddSegment, RefusesNegativeStartsAndEmptyLengths) {
  VideoEditor e;
  // An empty result means the segment was taken; a start of exactly 0 is allowed.
  EXPECT_FALSE(add_segment(e, 0, 1));
  // Each pair breaks one condition: zero length, negative start, negative length. The expected
  // text is put together from the same numbers, written without decimals.
  for (auto [s, l] : Ranges{{3, 0}, {-1, 2}, {1, -1}}) {
    auto err = add_segment(e, s, l);
    ASSERT_TRUE(err);
    EXPECT_EQ(video_editor_error_display(*err), "Invalid segment: start=" +
                                                    std::string(s == 3    ? "3"
                                                                : s == -1 ? "-1"
                                                                          : "1") +
                                                    ", length=" +
                                                    std::string(l == 0   ? "0"
                                                                : l == 2 ? "2"
                                                                         : "-1"));
  }
  // Just the first segment is stored; the refused ones leave the editor as it was.
  EXPECT_EQ(e.segments.size(), 1u);
}

// What a broken duration line does, with a stand-in ffmpeg that prints it.
TEST(RenderKeptSegments, DurationLineErrors) {
  quorle::testing::TempDir dir;
  const auto input = dir / "in.mp4";
  quorle::testing::write_file(input, "x");
  // The first line with a duration decides: in the first case N/A is an error although a good line
  // follows. In the last case the space after the colon is missing, so the line is not recognised
  // at all.
  const struct {
    const char* stderr_text;
    const char* error;
  } cases[] = {
      {"  Duration: N/A, bitrate: N/A\n  Duration: 00:01:00.00, start", "Invalid time format"},
      {"  Duration: xx:00:01.00, start", "Invalid hours"},
      {"  Duration: 00:yy:01.00, start", "Invalid minutes"},
      {"  Duration: 00:00:zz, start", "Invalid seconds"},
      {"  Duration:00:01:00.00, start\nnothing else", "Could not determine video duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto fake = dir / "ffmpeg";
    // The text is an argument of printf, not its format, and stands in single quotes, so it must
    // hold no single quote itself. It goes to stderr, where ffmpeg prints its stream facts.
    quorle::testing::write_script(fake, std::string("#!/bin/sh\nprintf '%s\\n' '") + c.stderr_text + "' >&2\nexit 1\n");
    VideoEditor e{input, {{1, 1}}, fake};
    auto err = render_kept_segments(e, (dir / "out.mp4").string());
    ASSERT_TRUE(err);
    EXPECT_EQ(video_editor_error_display(*err), std::string("FFmpeg command failed: ") + c.error);
  }
}

TEST(RenderKeptSegments, RemovesOverlappingRangesFromARealVideo) {
  quorle::testing::TempDir dir;
  const auto input = dir / "in.mp4";
  quorle::testing::make_test_video(input, {.seconds = 60, .width = 160, .height = 120, .fps = 10});
  auto opened = new_video_editor(input.string());
  ASSERT_TRUE(std::holds_alternative<VideoEditor>(opened));
  auto editor = std::get<VideoEditor>(opened);
  ASSERT_FALSE(add_segment(editor, 10, 5));
  ASSERT_FALSE(add_segment(editor, 12, 10));
  const auto out = dir / "out.mp4";
  auto err = render_kept_segments(editor, out.string());
  ASSERT_FALSE(err) << video_editor_error_display(*err);
  const auto facts = quorle::testing::probe_media(out);
  EXPECT_NEAR(facts.duration, 48, 0.1);  // 0–10 and 22–60 kept
  EXPECT_EQ(facts.video_codec, "h264");
  EXPECT_EQ(facts.audio_codec, "aac");

  // Set directly, without add_segment. The two ranges touch and together cover 0–70, more than the
  // 60 seconds there are, so nothing is left to render.
  editor.segments = {{0, 30}, {30, 40}};
  err = render_kept_segments(editor, (dir / "none.mp4").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(video_editor_error_display(*err), "Invalid input file: No content remaining after cuts");
}

}  // namespace
