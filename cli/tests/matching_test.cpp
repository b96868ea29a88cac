// The manuscript-matching run's failures, the run-log body and the result
// path quorle-cli derives from its options.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli/cli.h"
#include "cli/client_app.h"
#include "cli/tests/timed_transcript.h"
#include "records/json.h"
#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Each case breaks one input and keeps the others usable, so the error can be tied to that input.
// The two manuscripts are shared, while T1.json is made anew for each case.
TEST(ManuscriptMatchingRun, FailuresBeforeAnythingIsWritten) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "P" / "transcriptions";
  fs::create_directories(dir);
  testing::write_file(tmp.path() / "m.txt", "今天天气很好。");
  // Not an empty file: a full stop, a space and a line break must still count as no content.
  testing::write_file(tmp.path() / "blank.txt", "。 \n");
  // One character differs from m.txt (器 for 气), so the text is close to the manuscript without
  // being equal to it.
  const Json good = timed_segments({"今天天器很好"});
  Json wordless = good;
  // Only the word times go. The segment still parses, so the run gets as far as the step that
  // needs them.
  wordless[0].erase("words");
  const struct {
    const char* name;
    std::string transcript;  // none: the file is missing
    // Selects the kind of run, which shows in the error: the same wordless transcript gives 文稿匹配失败
    // when true and 文稿纠错失败 when false.
    bool follow;
    const char* manuscript;
    std::string want;  // the whole error, or its beginning when it ends in ": "
  } cases[] = {
      {"manuscript missing", json::dump({{"segments", good}}), true, "gone.txt", "读取文稿文件失败: "},
      {"transcript missing", "", true, "m.txt", "读取转录结果文件失败: "},
      {"not JSON", "{", true, "m.txt", "解析转录结果文件失败: "},
      {"segments not a list", R"({"segments":{}})", true, "m.txt", "解析转录片段失败: "},
      {"segment without times", R"({"segments":[{"text":"x"}]})", true, "m.txt", "解析转录片段失败: "},
      {"mediaFiles not a list", R"({"mediaFiles":{}})", true, "m.txt", "mediaFiles 不是数组"},
      {"mediaFiles empty", R"({"mediaFiles":[]})", true, "m.txt", "mediaFiles 为空"},
      {"only a later entry has segments", json::dump({{"mediaFiles", {Json::object(), {{"segments", good}}}}}), true,
       "m.txt", "媒体文件中没有转录结果"},
      {"neither form", R"({"items":[]})", true, "m.txt", "无法识别的转录结果文件格式，请确保文件包含 'segments' 字段"},
      {"top level not an object", "[1]", true, "m.txt", "无法识别的转录结果文件格式，请确保文件包含 'segments' 字段"},
      {"no word times, lines", json::dump({{"segments", wordless}}), true, "m.txt",
       "quorle_error=文稿匹配失败: 转录结果不包含词级时间戳"},
      {"no word times, correction", json::dump({{"segments", wordless}}), false, "m.txt",
       "quorle_error=文稿纠错失败: 转录结果不包含词级时间戳"},
      {"manuscript without content", json::dump({{"segments", good}}), false, "blank.txt",
       "quorle_error=文稿纠错失败: 文稿为空或无有效内容"},
  };
  for (const auto& c : cases) {
    const fs::path t = dir / "T1.json";
    // Without this, the "transcript missing" case would read the good transcript left by the case
    // before it. Removing a file that is not there is no error, so the first pass is fine too.
    fs::remove(t);
    if (!c.transcript.empty()) testing::write_file(t, c.transcript);
    auto r = cli_manuscript_matching((tmp.path() / c.manuscript).string(), t.string(), c.follow);
    ASSERT_FALSE(r.ok()) << c.name;
    // A message ending in ": " goes on with a detail that is not pinned here, so only its
    // beginning is compared. The others must match in full.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.want) << c.name;
    // Nothing removes T1.srt between cases, so one written by an early case would fail the later
    // ones too.
    EXPECT_FALSE(fs::exists(dir / "T1.srt")) << c.name;
  }
}

// Whole strings are compared, which pins the key order, the lack of spaces and the null for an
// absent remark. The second case crosses the end of February 2025: 23:59:59 to 00:00:01 is 2000
// ms, as that year has no 29th.
TEST(RunLog, Body) {
  const struct {
    std::optional<std::string> remark;
    const char *start, *end, *status;
    const char* want;
  } cases[] = {
      {std::nullopt, "2025-03-07T14:05:09", "2025-03-07T14:05:21", "completed",
       R"({"duration_ms":12000,"end_time":"2025-03-07T14:05:21","remark":null,"start_time":"2025-03-07T14:05:09","status":"completed","task_type":"cli_manuscript_matching"})"},
      {"quorle_error=解析项目文件失败: x", "2025-02-28T23:59:59", "2025-03-01T00:00:01", "failed",
       R"({"duration_ms":2000,"end_time":"2025-03-01T00:00:01","remark":"quorle_error=解析项目文件失败: x","start_time":"2025-02-28T23:59:59","status":"failed","task_type":"cli_manuscript_matching"})"},
      // The clock went back during the run.
      {std::nullopt, "2025-03-07T14:05:21", "2025-03-07T14:05:09", "completed",
       R"({"duration_ms":0,"end_time":"2025-03-07T14:05:09","remark":null,"start_time":"2025-03-07T14:05:21","status":"completed","task_type":"cli_manuscript_matching"})"},
      // A start that does not parse counts as now, which is after this end.
      {std::nullopt, "2025-02-30T10:00:00", "2000-01-01T00:00:00", "completed",
       R"({"duration_ms":0,"end_time":"2000-01-01T00:00:00","remark":null,"start_time":"2025-02-30T10:00:00","status":"completed","task_type":"cli_manuscript_matching"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_log_body(c.remark, "cli_manuscript_matching", c.start, c.end, c.status), c.want) << c.start;

  // A space for the T, a zone suffix, unpadded numbers and an empty string: an end in any of these
  // forms counts as now.
  for (const char* unparsable : {"2025-03-07 14:05:09", "2025-03-07T14:05:09Z", "2025-3-7T14:05:09", ""}) {
    auto body = json::parse(run_log_body(std::nullopt, "t", "2000-01-01T00:00:00", unparsable, "completed"));
    const auto ms = (*body)["duration_ms"].get<std::uint64_t>();
    // The limit is about 22.2 years. Counted from the start in 2000 it is passed in early March
    // 2022, so a machine whose clock is set earlier fails here.
    EXPECT_GT(ms, 700'000'000'000u) << unparsable;  // now, not 2000 or 1970
    // The substituted time is cut to whole seconds, like the stamps it stands in for.
    EXPECT_EQ(ms % 1000, 0u) << unparsable;
  }
  EXPECT_TRUE(std::regex_match(local_time_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

// The name is trimmed, reduced to its last path component and stripped of one extension before
// .json is added: "clips/a.b.wav" becomes a.b.wav, then a.b, then a.b.json. A leading dot starts
// no extension, so ".json" keeps its name, and ".." becomes the file "...json" inside
// transcriptions.
TEST(ClientMatching, ResultPath) {
  const fs::path p = "/r/demo";
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"interview", "/r/demo/transcriptions/interview.json"},
      {" interview.json ", "/r/demo/transcriptions/interview.json"},
      {"interview.mp4", "/r/demo/transcriptions/interview.json"},
      {"clips/a.b.wav", "/r/demo/transcriptions/a.b.json"},
      {".json", "/r/demo/transcriptions/.json.json"},
      {" .. ", "/r/demo/transcriptions/...json"},
  };
  for (const auto& c : cases) {
    auto r = matching_result_path(p, c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->string(), c.want) << c.name;
  }
  // A name with nothing left after trimming is an error, not a file called ".json".
  auto blank = matching_result_path(p, " \t");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "名称不能为空");
}

}  // namespace
}  // namespace quorle::cli
