/*
 * Tests the ASS subtitle writer at three levels: helpers for times, colours and bilingual blocks
 * through tables, whole documents against expected lines or a golden file, and the drawn picture
 * through ffmpeg. dialogues and style_line cut the compared part out of a document, so the cases
 * that use them do not depend on the rest of the header. The last test needs an ffmpeg that has
 * the ass filter.
 */
#include "text/ass_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "records/record.h"
#include "records/subtitle_style.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

using namespace quorle::text;
using quorle::SubtitleStyle;
namespace fs = std::filesystem;

const fs::path kData = fs::path(QUORLE_SOURCE_DIR) / "text/tests/data";

SubtitleStyle style_of(const std::string& file) {
  auto s = quorle::records::from_text<SubtitleStyle>(quorle::testing::read_file(kData / file));
  EXPECT_TRUE(s.ok()) << s.error();
  return *s;
}

// The lines after the header, the style line and the two [Events] lines.
std::string dialogues(const std::string& ass) {
  // 'Format: Layer' begins the last line before the events. If it is missing, npos + 1 wraps to 0
  // and the whole document is returned.
  auto at = ass.find("Format: Layer");
  return ass.substr(ass.find('\n', at) + 1);
}

std::string style_line(const std::string& ass) {
  // A missing style line makes substr throw, which fails the test.
  auto at = ass.find("Style: Default,");
  return ass.substr(at, ass.find('\n', at) - at);
}

TEST(AssWriter, TwoBlocksMatchTheGoldenFile) {
  const auto srt = quorle::testing::read_file(kData / "two_blocks.srt");
  EXPECT_EQ(write_ass_subtitle(srt, style_of("style.json")), quorle::testing::read_file(kData / "two_blocks.ass"));
}

TEST(AssWriter, EmptySrtGivesHeaderOnly) {
  auto ass = write_ass_subtitle("", quorle::default_single_style());
  EXPECT_EQ(dialogues(ass), "");
  EXPECT_NE(ass.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
  EXPECT_EQ(
      style_line(ass),
      "Style: Default,Arial,24,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,2,2,10,10,10,1");
}

// A block counts only with its time on the second line and exactly one arrow in it. After three
// newlines the second block starts with an empty line, which pushes '2' into the place of the
// time, so that block is dropped without an error.
TEST(AssWriter, BlocksThatCannotBeUsedAreLeftOut) {
  const struct {
    const char* name;
    const char* srt;
    const char* events;
  } cases[] = {
      {"three newlines shift the second block",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,A\n"},
      {"no text line", "1\n00:00:01,000 --> 00:00:02,000\n", ""},
      {"no arrow", "1\n00:00:01,000 -> 00:00:02,000\nA", ""},
      {"two arrows", "1\n1 --> 2 --> 3\nA", ""},
      {"CRLF blocks are blocks",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,A\nDialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,B\n"},
      {"text kept untrimmed", "1\n00:00:01,000 --> 00:00:02,000\n  A \n",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,  A \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dialogues(write_ass_subtitle(c.srt, quorle::default_single_style())), c.events);
  }
}

// Alignment follows the numeric keypad: 8 is top, 5 middle, 2 bottom. 'top' must be in lower case
// and takes margin_top; 'Top' falls back to bottom. The margins 40 and 60 differ to show which one
// was used.
TEST(AssWriter, PositionChoosesAlignmentAndMargin) {
  const struct {
    const char* position;
    const char* tail;  // Alignment, MarginL, MarginR, MarginV, Encoding
  } cases[] = {
      {"top", ",8,10,10,40,1"},    {"Top", ",2,10,10,60,1"}, {"center", ",5,10,10,60,1"},
      {"bottom", ",2,10,10,60,1"}, {"", ",2,10,10,60,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    auto style = quorle::default_single_style();
    style.position = c.position;
    style.margin_top = 40;
    style.margin_bottom = 60;
    auto line = style_line(write_ass_subtitle("", style));
    EXPECT_EQ(line.substr(line.size() - std::string(c.tail).size()), c.tail);
  }
}

// Values below zero pass through as given, neither clamped nor rejected.
TEST(AssWriter, NegativeNumbersAreWrittenPlain) {
  auto style = quorle::default_single_style();
  style.font_size = -3;
  style.play_res_y = -1;
  auto ass = write_ass_subtitle("", style);
  EXPECT_NE(ass.find("PlayResY: -1\n"), std::string::npos);
  EXPECT_NE(style_line(ass).find("Default,Arial,-3,"), std::string::npos);
}

// The part after the comma counts milliseconds and is cut, not rounded, to hundredths: 345 gives
// .34, and ',5' means 5 ms and gives .00. srt_time_to_seconds differs: it reads ',5' as half a
// second and accepts a full stop, which here zeroes the whole time. Minutes are not carried into
// hours, as '0:123:0,0' shows.
TEST(SrtTimeToAss, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"00:01:02,345", "0:01:02.34"}, {"01:00:00,999", "1:00:00.99"}, {"00:00:05,5", "0:00:05.00"},
      {"00:00:01.500", "0:00:00.00"}, {"1:2:3", "1:02:03.00"},        {" 00:00:01,000\t", "0:00:01.00"},
      {"+1:+2:+3,+40", "1:02:03.04"}, {"xx:05:06,700", "0:05:06.70"}, {"00:00:01,9999", "0:00:01.99"},
      {"12:34", "0:00:00.00"},        {"1:2:3:4", "0:00:00.00"},      {"", "0:00:00.00"},
      {"-1:00:00,000", "0:00:00.00"}, {"0:123:0,0", "0:123:00.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(srt_time_to_ass(c.in), c.out) << c.in;
}

// ASS colours run alpha, blue, green, red, so the pairs of '#FF8800' come out in reverse order.
// The digits are not checked, as '#zzyyxx' shows, and unknown input gives white. '#é1234' has
// seven bytes but six characters, so a byte count alone would have let it through.
TEST(AssColor, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"red", "000000FF"},      {"RED", "000000FF"},    {"Green", "0000FF00"}, {"blue", "00FF0000"},
      {"yellow", "0000FFFF"},   {"white", "00FFFFFF"},  {"black", "00000000"}, {"#FF8800", "000088ff"},
      {"#zzyyxx", "00xxyyzz"},  {"purple", "00FFFFFF"}, {"", "00FFFFFF"},      {"#FF880", "00FFFFFF"},
      {"#FF88001", "00FFFFFF"}, {"#é1234", "00FFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ass_color(c.in), c.out) << c.in;
}

TEST(SrtBlockSide, Table) {
  // Stray spaces, a CR and a blank line between the texts must not change which line is top or
  // bottom.
  const char* block = "1 \n 00:00:01,000 --> 00:00:02,000\r\nHello\n  \n你好";
  const struct {
    const char* mode;
    const char* block;
    std::optional<std::string> out;
  } cases[] = {
      {"bottom", block, "1\n00:00:01,000 --> 00:00:02,000\n你好"},
      {"top", block, "1\n00:00:01,000 --> 00:00:02,000\nHello"},
      {"both", block, "1\n00:00:01,000 --> 00:00:02,000\nHello\\N你好"},
      {"top", "1\n00:00:01,000 --> 00:00:02,000\nOnly", "1\n00:00:01,000 --> 00:00:02,000\nOnly"},
      {"bottom", "1\n00:00:01,000 --> 00:00:02,000\nOnly", "1\n00:00:01,000 --> 00:00:02,000\nOnly"},
      {"top", "1\n00:00:01,000 --> 00:00:02,000", std::nullopt},
      {"top", "1\n00:00:01,000 --> 00:00:02,000\n \n\t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(srt_block_side(c.mode, c.block), c.out) << c.mode << " " << c.block;
}

// The second block has one text line and must show on both sides; the third is a bare index and
// must vanish.
TEST(SrtToAss, KeepsOneSideOfEveryBlock) {
  const std::string srt =
      "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n你好\r\n\r\n2\r\n00:00:03,000 --> "
      "00:00:04,000\r\nSolo\r\n\r\n3\r\n";
  EXPECT_EQ(dialogues(srt_to_ass(srt, quorle::default_dual_main_style(), "top")),
            "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello\n"
            "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Solo\n");
  EXPECT_EQ(dialogues(srt_to_ass(srt, quorle::default_dual_vice_style(), "bottom")),
            "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,你好\n"
            "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Solo\n");
}

// libass (through ffmpeg's ass filter) reads the golden document and draws its
// first event over a black frame.
TEST(AssWriter, LibassDrawsTheGoldenFile) {
  quorle::testing::TempDir dir;
  const auto ass = dir / "out.ass";
  const auto srt = quorle::testing::read_file(kData / "two_blocks.srt");
  quorle::testing::write_file(ass, write_ass_subtitle(srt, style_of("style.json")));
  // The ass filter reads its file relative to the working folder's form of the
  // path; a scratch path has no characters that need escaping.
  const auto video = dir / "drawn.mkv";
  // ffv1 is lossless, so encoding does not blur the colours tested below.
  quorle::testing::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=s=320x240:d=3",
                                       "-vf", "ass=" + ass.string(), "-c:v", "ffv1", video.string()});
  const std::string frame = quorle::testing::frame_rgb24(video, 1.0);
  // Stops here on a wrong size, because count_orange indexes the raw bytes without a bounds check.
  ASSERT_EQ(frame.size(), 320u * 240u * 3u);
  // The style puts the text at the top in orange: count orange-ish pixels in
  // the top band and expect none in the bottom band.
  auto count_orange = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < 320; ++x) {
        // char may be signed, and a byte above 127 would then be negative and never pass the test
        // for red.
        const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + (y * 320 + x) * 3;
        if (p[0] > 200 && p[1] > 90 && p[1] < 180 && p[2] < 80) ++n;
      }
    return n;
  };
  // A low bound instead of an exact count, since the number of pixels varies with the font in use.
  EXPECT_GT(count_orange(0, 120), 20);
  EXPECT_EQ(count_orange(120, 240), 0);
}

}  // namespace
