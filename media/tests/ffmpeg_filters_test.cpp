/*
 * Checks the helpers that feed ffmpeg and read it back: turning a progress line into a percentage
 * and seconds, escaping a path for a filter argument, and refusing an output that is the input.
 * Fixed tables pin the text rules case by case. Two further tests go past the text: one has the
 * real ffmpeg open an escaped path, the other builds links in a scratch folder so that different
 * paths lead to one file.
 */
#include "media/ffmpeg_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "testing/fixtures.h"
#include "text/ass_writer.h"

namespace {

using namespace quorle::media;

TEST(ParseFfmpegProgressLine, Table) {
  using P = std::optional<std::pair<double, double>>;
  // The result is the percentage and the seconds done. Both out_time_us and out_time_ms count
  // microseconds: 30000000 is 30 s, which is 25% of 120. Times past the end stop at 100% and the
  // total, negative ones at 0, and an unreadable hour field counts as 0, so aa:00:10 is 10 s. A
  // total of 0 or NaN gives no result.
  const struct {
    const char* line;
    double total;
    P result;
  } cases[] = {
      {"out_time_us=30000000", 120, P({25, 30})},
      {"out_time_ms=30000000", 120, P({25, 30})},
      {"out_time=00:02:00.000000", 60, P({100, 60})},
      {"out_time=-577014:32:22.775808", 60, P({0, 0})},
      {"out_time=aa:00:10", 60, P({100.0 / 6, 10})},
      {"out_time_us=1000000 \r", 60, P({100.0 / 60, 1})},
      {"out_time=N/A", 60, std::nullopt},
      {"out_time_ms=N/A", 60, std::nullopt},
      {"frame=120", 60, std::nullopt},
      {"speed=1.5x", 60, std::nullopt},
      {"progress=continue", 60, std::nullopt},
      {"out_time_us=1000000", 0, std::nullopt},
      {"out_time_us=1000000", NAN, std::nullopt},
      {"out_time_us=", 60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_ffmpeg_progress_line(c.line, c.total);
    ASSERT_EQ(r.has_value(), c.result.has_value());
    if (r) {
      EXPECT_NEAR(r->first, c.result->first, 1e-9);
      EXPECT_NEAR(r->second, c.result->second, 1e-9);
    }
  }
  auto half = parse_ffmpeg_progress_line("out_time=00:01:00.500000", 120);
  ASSERT_TRUE(half);
  // One minute and 0.5 s make 60.5 s, and 60.5 / 120 is 50.41666...%; the literal is cut short,
  // hence the wider tolerance.
  EXPECT_NEAR(half->first, 50.416666, 1e-4);
  EXPECT_DOUBLE_EQ(half->second, 60.5);
}

TEST(EscapeFfmpegFilterPath, Table) {
  // Seen without the C++ escapes, a quote gets three backslashes before it, a colon two, and
  // brackets, comma and semicolon one each; a backslash becomes four. The counts differ because
  // the filter graph parser takes off one level and the filter's option parser may take off
  // another.
  const struct {
    const char* path;
    const char* escaped;
  } cases[] = {
      {"/tmp/sub.ass", "/tmp/sub.ass"},
      {"/tmp/Ann's/sub.ass", "/tmp/Ann\\\\\\'s/sub.ass"},
      {"/tmp/a:b/sub.ass", "/tmp/a\\\\:b/sub.ass"},
      {"/tmp/[x],y;z/sub.ass", "/tmp/\\[x\\]\\,y\\;z/sub.ass"},
      {"/tmp/back\\slash.ass", "/tmp/back\\\\\\\\slash.ass"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_ffmpeg_filter_path(c.path), c.escaped) << c.path;
}

// The escaped path goes through both of ffmpeg's parsers and names the file.
TEST(EscapeFfmpegFilterPath, FfmpegOpensTheFile) {
  quorle::testing::TempDir dir;
  // One folder name holds every character that the table above escapes, and a space as well.
  const auto odd = dir / "it's a:b,[c];d\\e";
  std::filesystem::create_directories(odd);
  const auto ass = odd / "s.ass";
  quorle::testing::write_file(ass, quorle::text::write_ass_subtitle("", quorle::default_single_style()));
  // The filter is used twice, joined by a comma, so the first path must also end where it should
  // for the second filter to be read.
  const std::string filter = "ass=" + escape_ffmpeg_filter_path(ass.string());
  EXPECT_NO_THROW(
      quorle::testing::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                           "color=s=64x64:d=0.1", "-vf", filter + "," + filter, "-f", "null", "-"}));
  // A missing file is an error, so the run above really opened the file.
  std::filesystem::remove(ass);
  EXPECT_ANY_THROW(quorle::testing::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                        "color=s=64x64:d=0.1", "-vf", filter, "-f", "null", "-"}));
}

TEST(PathSeparators, Table) {
  EXPECT_EQ(to_windows_separators("C:/a/b"), "C:\\a\\b");
  EXPECT_EQ(normalize_path_separators("C:/Video/Out/"), normalize_path_separators("c:\\video\\out"));
  // These paths need not exist, so the text alone decides. Case is ignored, also beyond ASCII (Ä
  // and ä), while a "." between backslashes is not folded away.
  const struct {
    const char* out;
    const char* in;
    bool refused;
  } cases[] = {
      {"C:/Video/Out/", "c:\\video\\out", true},
      {"C:\\video\\out.mp4", "C:\\video\\out.MP4", true},
      {"C:\\video\\.\\out.mp4", "C:\\video\\out.mp4", false},
      {"/home/a/Ä.mp4", "/home/a/ä.mp4", true},
      {"/home/a/out.mp4", "/home/a/in.mp4", false},
  };
  for (const auto& c : cases) {
    auto r = check_output_differs_from_input(c.out, c.in);
    EXPECT_EQ(!r.ok(), c.refused) << c.out << " vs " << c.in;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "输出文件不能与输入视频相同，请修改输出目录或文件名");
    }
  }
}

// Paths that reach the input by another road.
TEST(PathSeparators, OutputsThatResolveToTheInputAreRefused) {
  namespace fs = std::filesystem;
  quorle::testing::TempDir dir;
  const fs::path in = dir / "in.mp4";
  quorle::testing::write_file(in, "video");
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  quorle::testing::write_file(dir / "real" / "v.mp4", "other");
  fs::create_symlink(in, dir / "alias.mp4");
  fs::create_hard_link(in, dir / "hard.mp4");
  // A hard link has a path of its own and nothing to resolve, so only the file's identity gives it
  // away. The last two rows guard against refusing too much: an equal file name in another folder,
  // and another file that exists.
  const struct {
    fs::path out;
    fs::path in;
    bool refused;
  } cases[] = {
      {dir / "missing" / ".." / "in.mp4", in, true},
      {dir / "." / "in.mp4", in, true},
      {dir / "alias.mp4", in, true},
      {dir / "hard.mp4", in, true},
      {dir / "link" / "v.mp4", dir / "real" / "v.mp4", true},
      {dir / "missing" / "in.mp4", in, false},
      {dir / "real" / "v.mp4", in, false},
  };
  for (const auto& c : cases) {
    auto r = check_output_differs_from_input(c.out.string(), c.in.string());
    EXPECT_EQ(!r.ok(), c.refused) << c.out;
  }
}

}  // namespace
