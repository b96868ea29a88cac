/*
 * Checks the planning side of a video export as text and numbers, without running ffmpeg. Cut
 * points pass through enabled_cut_points, and the selection feeds build_export_filter_complex or
 * export_arguments, whose strings are compared exactly. The size estimate takes the raw cut list
 * instead and needs a real file, because it works from sizes on disk. Where table rows have names,
 * SCOPED_TRACE adds the name to a failure, since the rows share their assertions.
 */
#include "media/video_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace {

using namespace quorle::media;
using quorle::CutPointData;
using quorle::VideoExportSettings;

// The cuts differ only in their ranges: all have the same id and are enabled. They keep the order
// given, so a table can pass unsorted or overlapping cuts.
std::vector<CutPointData> cuts(std::vector<std::pair<double, double>> ranges) {
  std::vector<CutPointData> out;
  for (auto [s, e] : ranges) out.push_back({"c", s, e, "cut", true});
  return out;
}

// The whole text must be two unsigned numbers around one lower-case "x"; a minus, a doubled "+", a
// space or a second "x" gives nullopt. 4294967296 is 2^32, one more than a uint32 holds, and must
// be refused rather than wrapped to 0.
TEST(ParseResolution, Table) {
  using R = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const struct {
    const char* text;
    R size;
  } cases[] = {
      {"1920x1080", R({1920, 1080})},
      {"+1920x+1080", R({1920, 1080})},
      {"1920X1080", std::nullopt},
      {"1920x1080x2", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x", std::nullopt},
      {"-1x5", std::nullopt},
      {"1920 x 1080", std::nullopt},
      {"4294967296x1", std::nullopt},
      {"++1x1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolution(c.text), c.size) << c.text;
}

// "a" at 5 s stays ahead of "c" at 0 s: selecting does not sort, so the graph builder has to cope
// with cuts in any order.
TEST(EnabledCutPoints, KeepsOrderAndDropsDisabled) {
  std::vector<CutPointData> all = {{"a", 5, 6, "", true}, {"b", 1, 2, "", false}, {"c", 0, 1, "", true}};
  auto on = enabled_cut_points(all);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0]->id, "a");
  EXPECT_EQ(on[1]->id, "c");
}

// The graph keeps what lies between the cuts. {15, 30} and {10, 20} overlap, so 0 to 10 and 30 to
// the end remain, and two ranges need labelled trims joined by concat before the scale. A single
// remaining range is trimmed and scaled in one chain without concat. The cuts {0, 0.05} and {0.1,
// 8} leave 0.05 s between them, too short to keep, so only the part from 8 s on is left.
TEST(ExportFilterGraph, Table) {
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> cuts;
    std::uint32_t w, h;
    bool audio;
    // Compared as a whole, so a changed label, separator or number format fails the row. 0.1 + 0.2
    // must appear with all its digits, or the trim would not be at the value passed.
    std::string graph;
  } cases[] = {
      {"no cut", {}, 1920, 1080, true, "[0:v]scale=1920:1080[outv];[0:a]acopy[outa]"},
      {"cut at the start",
       {{0, 5}},
       1280,
       720,
       true,
       "[0:v]trim=start=5,setpts=PTS-STARTPTS,scale=1280:720[outv];[0:a]atrim=start=5,asetpts=PTS-STARTPTS[outa]"},
      {"overlapping cuts in any order",
       {{15, 30}, {10, 20}},
       320,
       240,
       true,
       "[0:v]trim=start=0:end=10,setpts=PTS-STARTPTS[v0];[0:v]trim=start=30,setpts=PTS-STARTPTS[v1];"
       "[0:a]atrim=start=0:end=10,asetpts=PTS-STARTPTS[a0];[0:a]atrim=start=30,asetpts=PTS-STARTPTS[a1];"
       "[v0][a0][v1][a1]concat=n=2:v=1:a=1[concatv][concata];[concatv]scale=320:240[outv];[concata]acopy[outa]"},
      {"short range dropped",
       {{0, 0.05}, {0.1, 8}},
       320,
       240,
       true,
       "[0:v]trim=start=8,setpts=PTS-STARTPTS,scale=320:240[outv];[0:a]atrim=start=8,asetpts=PTS-STARTPTS[outa]"},
      {"contained cut does not move back",
       {{2, 10}, {3.5, 4}},
       320,
       240,
       true,
       "[0:v]trim=start=0:end=2,setpts=PTS-STARTPTS[v0];[0:v]trim=start=10,setpts=PTS-STARTPTS[v1];"
       "[0:a]atrim=start=0:end=2,asetpts=PTS-STARTPTS[a0];[0:a]atrim=start=10,asetpts=PTS-STARTPTS[a1];"
       "[v0][a0][v1][a1]concat=n=2:v=1:a=1[concatv][concata];[concatv]scale=320:240[outv];[concata]acopy[outa]"},
      {"cut in the middle ends a range",
       {{2, 4}},
       320,
       240,
       true,
       "[0:v]trim=start=0:end=2,setpts=PTS-STARTPTS[v0];[0:v]trim=start=4,setpts=PTS-STARTPTS[v1];"
       "[0:a]atrim=start=0:end=2,asetpts=PTS-STARTPTS[a0];[0:a]atrim=start=4,asetpts=PTS-STARTPTS[a1];"
       "[v0][a0][v1][a1]concat=n=2:v=1:a=1[concatv][concata];[concatv]scale=320:240[outv];[concata]acopy[outa]"},
      {"fractions in shortest form",
       {{0.1 + 0.2, 12.5}},
       2,
       2,
       true,
       "[0:v]trim=start=0:end=0.30000000000000004,setpts=PTS-STARTPTS[v0];[0:v]trim=start=12.5,setpts=PTS-STARTPTS[v1];"
       "[0:a]atrim=start=0:end=0.30000000000000004,asetpts=PTS-STARTPTS[a0];[0:a]atrim=start=12.5,asetpts=PTS-STARTPTS["
       "a1];"
       "[v0][a0][v1][a1]concat=n=2:v=1:a=1[concatv][concata];[concatv]scale=2:2[outv];[concata]acopy[outa]"},
      {"without audio, no cut", {}, 320, 240, false, "[0:v]scale=320:240[outv]"},
      {"without audio, one range",
       {{0, 5}},
       320,
       240,
       false,
       "[0:v]trim=start=5,setpts=PTS-STARTPTS,scale=320:240[outv]"},
      {"without audio, two ranges",
       {{2, 4}},
       320,
       240,
       false,
       "[0:v]trim=start=0:end=2,setpts=PTS-STARTPTS[v0];[0:v]trim=start=4,setpts=PTS-STARTPTS[v1];"
       "[v0][v1]concat=n=2:v=1:a=0[concatv];[concatv]scale=320:240[outv]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto points = cuts(c.cuts);
    auto g = build_export_filter_complex(enabled_cut_points(points), c.w, c.h, c.audio);
    // The graph may be read only when there is one, so a failed build stops the test here and
    // shows its error.
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(*g, c.graph);
  }
}

// The cut up to 9999999 s leaves no range behind it, and the 0.05 s in front of the second cut is
// too short to keep. With no range left there is nothing to join or scale, so the caller gets an
// error instead of a graph.
TEST(ExportFilterGraph, NothingLeftIsAnError) {
  for (auto ranges : {std::vector<std::pair<double, double>>{{0, 9999999}},
                      std::vector<std::pair<double, double>>{{0.05, 9999999}}}) {
    auto points = cuts(ranges);
    auto g = build_export_filter_complex(enabled_cut_points(points), 2, 2);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "No valid segments to keep after filtering short segments");
  }
}

TEST(ExportArguments, EncoderQualityAndAudio) {
  const struct {
    const char* name;
    // "libx265" is encoded with libx264, and only that row expects -profile:v and -movflags.
    // Quality names are case-sensitive: "Medium" is unknown and falls back to CRF 15, the value
    // "high" also gets.
    std::string codec, quality;
    bool audio;
    bool with_cuts;
    std::vector<std::string> tail;  // after the input and the scale or graph
  } cases[] = {
      {"x265 becomes x264",
       "libx265",
       "highest",
       true,
       false,
       {"-c:v", "libx264", "-preset", "medium", "-crf", "12", "-pix_fmt", "yuv420p", "-profile:v", "high", "-movflags",
        "faststart", "-c:a", "aac", "-b:a", "320k", "-ar", "48000", "-y"}},
      {"vp9 has no x264 options",
       "libvpx-vp9",
       "low",
       true,
       false,
       {"-c:v", "libvpx-vp9", "-preset", "medium", "-crf", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
        "-ar", "48000", "-y"}},
      {"unknown quality, no audio",
       "libvpx-vp9",
       "Medium",
       false,
       false,
       {"-c:v", "libvpx-vp9", "-preset", "medium", "-crf", "15", "-pix_fmt", "yuv420p", "-an", "-y"}},
      {"no audio with cuts maps video only",
       "libvpx-vp9",
       "high",
       false,
       true,
       {"-c:v", "libvpx-vp9", "-preset", "medium", "-crf", "15", "-pix_fmt", "yuv420p", "-an", "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoExportSettings s{"t", "out.mp4", "320x240", c.codec, "mp4", "30", c.quality, c.audio};
    auto points = cuts(c.with_cuts ? std::vector<std::pair<double, double>>{{1, 2}, {3, 4}}
                                   : std::vector<std::pair<double, double>>{});
    std::vector<std::string> log;
    auto args = export_arguments("in.mp4", enabled_cut_points(points), s, 320, 240, &log);
    ASSERT_TRUE(args.ok()) << args.error();
    if (c.with_cuts) {
      // Guards the indexing below: four input arguments, the filter option at 4, the graph at 5,
      // then -map and its label at 6 and 7.
      ASSERT_GE(args->size(), 8u);
      EXPECT_EQ((*args)[4], "-filter_complex");
      EXPECT_EQ((*args)[6], "-map");
      EXPECT_EQ((*args)[7], "[outv]");
      // Each mapped stream takes its own -map: one for video alone, a second with audio.
      EXPECT_EQ(std::count(args->begin(), args->end(), "-map"), c.audio ? 2 : 1);
      EXPECT_EQ(log.front(), "应用 2 个剪切点");
    } else {
      EXPECT_EQ(std::vector<std::string>(args->begin(), args->begin() + 6),
                (std::vector<std::string>{"-protocol_whitelist", "file", "-i", "file:in.mp4", "-vf", "scale=320:240"}));
      EXPECT_EQ(log.front(), "无剪切点，直接应用编码设置");
    }
    // Counted from the end, because the number of arguments in front differs with and without
    // cuts. The list ends at -y, so the output path does not follow it here.
    std::vector<std::string> tail(args->end() - static_cast<std::ptrdiff_t>(c.tail.size()), args->end());
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(EstimateExportSize, Table) {
  quorle::testing::TempDir dir;
  const auto big = dir / "big.bin";
  {
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 1048576000 - 1, SEEK_SET);  // sparse: only the size matters
    // One byte at offset 1048575999 makes the file exactly 1048576000 bytes long.
    std::fputc(0, f);
    // The byte may wait in the stream's buffer until the close, so the size can be relied on only
    // after it.
    std::fclose(f);
  }
  const quorle::MediaFileData media{"m", big.string(), "big", "video", std::nullopt};
  const quorle::MediaFileData missing{"x", (dir / "none").string(), "none", "video", std::nullopt};
  const struct {
    const char* name;
    std::vector<quorle::MediaFileData> files;
    std::vector<CutPointData> cuts;
    std::string quality, codec;
    // Shares of the 1048576000 bytes of big.bin: medium libx264 takes 0.7 of them, 734003200, and
    // 1800 s of cuts halve the size. The two 3000 s cuts reach the floor of a tenth, 104857600,
    // which the quality and codec then scale by 0.96 to 100663296. The missing file adds nothing.
    std::uint64_t bytes;
  } cases[] = {
      {"no readable media", {missing}, {}, "high", "libx264", 0},
      {"medium x264", {media, missing}, {}, "medium", "libx264", 734003200},
      {"half removed", {media}, cuts({{0, 1800}}), "high", "libx264", 524288000},
      {"floor at a tenth", {media}, cuts({{0, 3000}, {0, 3000}}), "highest", "libx265", 100663296},
      {"disabled cut counts nothing", {media}, {{"d", 0, 3600, "", false}}, "unknown", "libvpx-vp9", 891289600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoExportSettings s{"t", "o.mp4", "1x1", c.codec, "mp4", "30", c.quality, true};
    // The cuts go in unfiltered, so the estimate itself has to pass over disabled ones.
    EXPECT_EQ(estimate_export_size(c.files, c.cuts, s), c.bytes);
  }
}

}  // namespace
