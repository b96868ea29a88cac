/*
 * Checks the names, subtitle times and contents of the result files a batch transcription writes.
 * Two table tests call the name and time helpers directly. The fixture's tests pass segments to
 * write_batch_transcription_outputs, which takes both target paths in one call, and compare what
 * is then on disk in a temporary folder. The two files count as a pair: if either can't be
 * written, both earlier ones must survive.
 */
#include "batch/result_files.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::batch {
namespace {

namespace fs = std::filesystem;

// Only the last media extension goes, so "a.b.wav" gives "a.b". Dots and spaces left at the end go
// too, and a name with nothing left becomes "output". Separators and control characters each turn
// into one underscore, which makes "../../x.mp4" the single name ".._.._x".
TEST(BatchFileBasename, MediaExtensionsGoAndNothingLeavesTheFolder) {
  struct Case {
    const char* name;
    const char* base;
  } cases[] = {
      {"Interview.MP4", "Interview"},
      {"a.b.wav", "a.b"},
      {"clip .mp4", "clip"},
      {"clip. . .flac", "clip"},
      {"notes.txt", "notes.txt"},
      {"x.mp4 ", "x"},  // the extension is trimmed before it is compared
      {".mp4", "output"},
      {"   ", "output"},
      {"\u3000名字.mkv\u3000", "名字"},
      {"a\nb\tc\r.mp4", "a_b_c_"},
      {"../../x.mp4", ".._.._x"},
      {"..", "output"},
      {"...mp4", "output"},
      {"a:b?.wav", "a_b_"},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_file_basename(c.name), c.base) << c.name;
}

// Rounding to milliseconds has to come before the split into fields: 59.9996 s is 59999.6 ms,
// rounds to 60000 and carries into the minute. Negative times and NaN give zero, and a huge time
// stops at the largest 32-bit hour count.
TEST(BatchSrtTime, Forms) {
  struct Case {
    double t;
    const char* text;
  } cases[] = {
      {0.0, "00:00:00,000"},    {3661.25, "01:01:01,250"},          {-2.5, "00:00:00,000"},
      {360000.0, "100:00:00,000"}, {59.9996, "00:01:00,000"},       {0.0005, "00:00:00,001"},
      {std::nan(""), "00:00:00,000"}, {1e300, "4294967295:00:00,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_srt_time(c.t), c.text) << c.t;
}

class BatchOutputs : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  testing::TempDir dir_;
};

TEST_F(BatchOutputs, WritesTheSrtAndTheJsonFile) {
  std::vector<Segment> segments(3);
  segments[0] = {std::nullopt, -1.5, 2.0, "第一\n行", std::vector<WordTimestamp>{{"第一", -1.5, 0.5, 0.9f}}};
  segments[1] = {"S1", 2.0, 3661.25, "two", std::nullopt};
  // NaN as an end time prints as zero in the SRT but as null in the JSON. An empty word list and
  // an absent one both come out as [].
  segments[2] = {std::nullopt, 3661.25, std::nan(""), "three", std::vector<WordTimestamp>{}};
  ASSERT_TRUE(write_batch_transcription_outputs(segments, path("a.srt"), path("a.json"), "zh", "T").ok());
  EXPECT_EQ(testing::read_file(path("a.srt")),
            "1\n00:00:00,000 --> 00:00:02,000\n第一\n行\n\n"
            "2\n00:00:02,000 --> 01:01:01,250\ntwo\n\n"
            "3\n01:01:01,250 --> 00:00:00,000\nthree\n\n");
  EXPECT_EQ(testing::read_file(path("a.json")), R"({
  "generated_at": "T",
  "lang": "zh",
  "language": "zh",
  "segments": [
    {
      "end": 2.0,
      "id": 0,
      "start": -1.5,
      "text": "第一\n行",
      "words": [
        {
          "end": 0.5,
          "start": -1.5,
          "word": "第一"
        }
      ]
    },
    {
      "end": 3661.25,
      "id": 1,
      "start": 2.0,
      "text": "two",
      "words": []
    },
    {
      "end": null,
      "id": 2,
      "start": 3661.25,
      "text": "three",
      "words": []
    }
  ]
})");
}

TEST_F(BatchOutputs, NoSegmentsGiveAnEmptySrtFile) {
  ASSERT_TRUE(write_batch_transcription_outputs({}, path("a.srt"), path("a.json"), "auto", "T").ok());
  EXPECT_EQ(testing::read_file(path("a.srt")), "");
  EXPECT_NE(testing::read_file(path("a.json")).find("\"segments\": []"), std::string::npos);
}

TEST_F(BatchOutputs, AFailedWriteLeavesTheEarlierPairWhole) {
  testing::write_file(path("a.srt"), "old srt");
  testing::write_file(path("a.json"), "old json");
  std::vector<Segment> one{{std::nullopt, 0, 1, "new", std::nullopt}};

  // Here the SRT path is writable and only the JSON path fails, so replacing a.srt before the JSON
  // is known to be written would break the "old srt" check below.
  auto r = write_batch_transcription_outputs(one, path("a.srt"), path("missing/a.json"), "zh", "T");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("写入 JSON 文件失败: ")) << r.error();
  r = write_batch_transcription_outputs(one, path("missing/a.srt"), path("a.json"), "zh", "T");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("写入 SRT 文件失败: ")) << r.error();

  EXPECT_EQ(testing::read_file(path("a.srt")), "old srt");
  EXPECT_EQ(testing::read_file(path("a.json")), "old json");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace quorle::batch
