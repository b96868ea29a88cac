// SRT and JSON result files of the command-line runs.

#include "cli/result_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(QUORLE_SOURCE_DIR) / "cli" / "tests" / "golden";

// The document's one changing value replaced, so it compares with a golden file.
std::string without_time(std::string json) {
  // Spelled with the one space the indented output puts after a colon. Text without this exact key
  // comes back unchanged and then fails its comparison.
  const std::string key = "\"generated_at\": \"";
  auto at = json.find(key);
  if (at == std::string::npos) return json;
  at += key.size();
  auto end = json.find('"', at);
  // The stamp must be in UTC, written as an offset and not as Z. This is checked here because the
  // replacement below hides it from the golden files.
  EXPECT_TRUE(json.substr(at, end - at).ends_with("+00:00")) << json;
  return json.replace(at, end - at, "<time>");
}

// Seconds become whole milliseconds by truncation and are then split by division. -1.5 gives -1500
// ms, so 0 h, 0 min, -1 s and -500 ms, each printed with its sign. 1e30 is held at the largest
// signed 64-bit count, 9223372036854775807 ms, NaN counts as zero, and hours may grow past two
// digits.
TEST(SrtTime, Table) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3725.5, "01:02:05,500"},
      {3727.25, "01:02:07,250"},
      {0.0009, "00:00:00,000"},  // truncated, not rounded
      {1.001, "00:00:01,000"},   // 1000.9999999999999 ms
      {360000, "100:00:00,000"},
      {59.999, "00:00:59,999"},
      {std::nan(""), "00:00:00,000"},
      {-1.5, "00:00:-1,-500"},  // not clamped to zero
      {1e30, "2562047788015:12:55,807"},
  };
  for (const auto& c : cases) EXPECT_EQ(srt_time(c.seconds), c.text) << c.seconds;
}

TEST(Export, FilesMatchTheirGoldenCopies) {
  testing::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The segments cover what may be absent or not finite: a word without its last value or with NaN
  // there, no word list, an empty word list, an endless segment and an empty text.
  std::vector<ResultSegment> segments = {
      {0.5, 2.25, "你好 世界", std::vector<WordTimestamp>{{"你好", 0.5, 1.0, 0.9f}, {"世界", 1.0, 2.25, std::nullopt}}},
      {3725.5, 3727.25, "第二行\n两行", std::nullopt},
      {3727.25, INFINITY, "", std::vector<WordTimestamp>{}},
      {4000, 4001, "x", std::vector<WordTimestamp>{{"x", 4000, 4001, nan}}},
  };
  ::testing::internal::CaptureStdout();
  auto r = export_srt_and_json(segments, dir.path().string(), "时间线 1", "zh");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // The name is used as it stands, space and non-ASCII characters included.
  const std::string srt = (dir.path() / "时间线 1.srt").string(), json = (dir.path() / "时间线 1.json").string();
  EXPECT_EQ(r->first, srt);
  EXPECT_EQ(r->second, json);
  EXPECT_EQ(out, "[EXPORT] SRT file created: " + srt + "\n[EXPORT] JSON file created: " + json + "\n");
  EXPECT_EQ(testing::read_file(srt), testing::read_file(kGolden / "export.srt"));
  EXPECT_EQ(without_time(testing::read_file(json)), testing::read_file(kGolden / "export.json"));

  // A second export under the same name replaces both files.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(export_srt_and_json({}, dir.path().string(), "时间线 1", "en").ok());
  ::testing::internal::GetCapturedStdout();
  // No segments is valid input: the SRT is an empty file, while the JSON keeps its header and an
  // empty list.
  EXPECT_EQ(testing::read_file(srt), "");
  EXPECT_EQ(without_time(testing::read_file(json)),
            "{\n  \"generated_at\": \"<time>\",\n  \"lang\": \"en\",\n  \"language\": \"en\",\n  \"segments\": []\n}");
}

TEST(Export, MissingFolderWritesNothing) {
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  // The export does not create the folder. The SRT comes first, so its failure ends the run before
  // the JSON and before either message is printed.
  auto r = export_srt_and_json({{0, 1, "a", std::nullopt}}, (dir.path() / "gone").string(), "a", "zh");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入 SRT 文件失败: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(CollapseWhitespace, TextsAndWords) {
  std::vector<ResultSegment> segments = {
      {0, 1, "  one\t  two\n", std::vector<WordTimestamp>{{"\n", 0, 0.5, 0.5f}, {"", 0.5, 0.6, {}}, {" a ", 0.6, 1, {}}}},
      {1, 2, "\u3000全角\u3000\u3000空格\u00a0", std::nullopt},
      {2, 3, " \t\n", std::nullopt},
  };
  // Works in place. In a segment's text each run of whitespace, U+3000 and U+00A0 included,
  // becomes one space and the ends are trimmed. Words are collapsed but not trimmed, so "\n"
  // becomes " " and " a " stays.
  collapse_segment_whitespace(segments);
  EXPECT_EQ(segments[0].text, "one two");
  EXPECT_EQ(segments[0].words->at(0).word, " ");
  EXPECT_EQ(segments[0].words->at(0).start, 0);  // times are not touched
  EXPECT_EQ(segments[0].words->at(1).word, "");
  EXPECT_EQ(segments[0].words->at(2).word, " a ");
  EXPECT_EQ(segments[1].text, "全角 空格");
  // A text of nothing but whitespace becomes empty, yet its segment stays in the list.
  EXPECT_EQ(segments[2].text, "");
}

}  // namespace
}  // namespace quorle::cli
