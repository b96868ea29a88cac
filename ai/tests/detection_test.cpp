/*
 * Covers the detection step, which asks a model for suspicious segments. Segments are grouped,
 * each group is written as compact JSON, and the reply is stripped of its code fence and read into
 * indices that are relative to the group. map_detection_indices then turns those into positions in
 * the full list by looking up each segment's key in the table from index_segments_by_key. The
 * table therefore has to be built from the same segments as the groups.
 */
#include "ai/detection.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

std::vector<CorrectionSegment> numbered(std::size_t n) {
  std::vector<CorrectionSegment> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].id = i + 1;
    out[i].text = "句" + std::to_string(i);
    out[i].start = static_cast<double>(i);
    out[i].end = static_cast<double>(i) + 0.5;
  }
  return out;
}

// Groups hold 30 segments, and a remainder under 30 joins the last group instead of forming a
// small one. So 59 stays whole, 60 splits evenly, 75 gives 30 and 45, and 89 gives 30 and 59, the
// largest size possible.
TEST(DetectionGroups, SizesAndOrder) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {30, {30}}, {31, {31}}, {59, {59}},
               {60, {30, 30}}, {75, {30, 45}}, {89, {30, 59}}, {90, {30, 30, 30}}};
  for (const auto& c : cases) {
    const auto segments = numbered(c.n);
    const auto groups = group_segments_for_detection(segments);
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (const auto& g : groups) {
      sizes.push_back(g.size());
      // The counter runs across the groups, so a lost, repeated or reordered segment shows up as a
      // wrong id.
      for (const auto& s : g) EXPECT_EQ(s.id, ++next);
    }
    EXPECT_EQ(sizes, c.sizes) << c.n;
  }
}

TEST(DetectionInput, CompactItemsInGroupOrder) {
  auto group = numbered(2);
  group[0].text = "A \"q\"";
  group[1].text = "你好";
  // The number sent is the position within the group, not the segment's id, which is one higher
  // here.
  EXPECT_EQ(detection_input_json(group), R"([{"i":0,"t":"A \"q\""},{"i":1,"t":"你好"}])");
}

TEST(DetectionPrompt, LanguageSelectsText) {
  const auto en = build_detection_prompt("en");
  EXPECT_TRUE(en.starts_with("You are reviewing ASR subtitle segments.\n\n  \n\nYour task:"));
  EXPECT_TRUE(build_detection_prompt("ja").starts_with("你在检查日语 ASR 字幕。"));
  // Unknown and empty codes fall back to the Chinese text.
  for (const char* code : {"zh", "ko", ""}) EXPECT_TRUE(build_detection_prompt(code).starts_with("你是一个字幕质检助"));
  EXPECT_TRUE(en.ends_with("8. If nothing looks suspicious, return {\"segments\":[]}"));
  for (const char* code : {"ja", "zh"})
    EXPECT_TRUE(build_detection_prompt(code).ends_with("8. 如果没有可疑句子，返回 {\"segments\":[]}"));
}

// Outer whitespace goes in any case. An opening fence is removed only when the text has a last
// line to drop after the content, so a fence directly followed by a single line stays as it is.
// Windows line ends are handled as well.
TEST(CodeFence, StripsOnlyAFullFence) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  {\"a\":1}\n", "{\"a\":1}"},
      {"```json\r\n{\"a\":1}\r\n```", "{\"a\":1}"},
      {"```json\n\n  [1,\n2]  \n\n```\n", "[1,\n2]"},
      {"```json\n{}", "```json\n{}"},
      {"```", "```"},
      {"``", "``"},
      {"```\nx\nnot a fence", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_code_fence(c.in), c.out) << c.in;
}

// Accepts an object with segments or a bare array, and an empty object means no suspects. An item
// may also be an array holding just the index, as in [1]. Order and repeats are kept, since
// removing repeats is left to map_detection_indices. The error prefix tells whether the syntax,
// the array or the object failed, and a repeated key is an error, not a case of the last one
// winning.
TEST(SuspiciousReply, ReadsIndicesOrFails) {
  struct Case {
    const char* reply;
    std::vector<std::uint64_t> want;
    const char* error_prefix;  // null when the reply reads
  } cases[] = {
      {R"({"segments":[]})", {}, nullptr},
      {"[]", {}, nullptr},
      {"{}", {}, nullptr},
      {R"({"segments":[{"i":3,"x":"y"},[1],{"i":3}],"note":1})", {3, 1, 3}, nullptr},
      {"```json\n{\"segments\":[{\"i\":2}]}\n```", {2}, nullptr},
      {"```json\n{\"segments\":[]}", {}, "解析 JSON 失败: "},
      {"not json", {}, "解析 JSON 失败: "},
      {R"([{"x":1}])", {}, "解析 segment 数组失败: "},
      {R"([{"i":-1}])", {}, "解析 segment 数组失败: "},
      {R"("text")", {}, "解析 segment 对象失败: "},
      {"7", {}, "解析 segment 对象失败: "},
      {R"({"segments":[],"segments":[{"i":1}]})", {}, "解析 segment 对象失败: duplicate field `segments`"},
      {R"([{"i":1,"i":2}])", {}, "解析 segment 数组失败: duplicate field `i`"},
  };
  for (const auto& c : cases) {
    const auto r = parse_suspicious_response(c.reply);
    if (c.error_prefix) {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.reply << " -> " << r.error();
      // The prefix alone is not enough; some detail has to follow it.
      EXPECT_GT(r.error().size(), std::string_view(c.error_prefix).size()) << c.reply;
    } else {
      ASSERT_TRUE(r.ok()) << c.reply << " -> " << r.error();
      EXPECT_EQ(*r, c.want) << c.reply;
    }
  }
}

TEST(SuspiciousReply, MissingFieldMessageForItemWithoutIndex) {
  const auto r = parse_suspicious_response(R"([{"x":1}])");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("missing field"), std::string::npos) << r.error();
}

TEST(DetectionMapping, DropsRepeatsOutOfRangeAndUnknown) {
  auto segments = numbered(12);
  const auto index = index_segments_by_key(segments);
  DetectionGroup group(segments.begin() + 2, segments.end());  // group of 10 starting at position 2
  // Index 1 of a group that starts at position 2 is position 3. The repeated 1 is dropped, and 99
  // lies outside the group of 10.
  EXPECT_EQ(map_detection_indices(group, {1, 1, 99}, index), (std::vector<std::size_t>{3}));
  // Results keep the order of the reply and are not sorted, and 10 is the first index past the
  // end.
  EXPECT_EQ(map_detection_indices(group, {5, 0, 10}, index), (std::vector<std::size_t>{7, 2}));

  // The changed text matches no key in the table, so the index is dropped although it lies within
  // the group. This shows that positions come from the lookup, not from adding an offset.
  group[4].text = "模型没见过";
  EXPECT_TRUE(map_detection_indices(group, {4}, index).empty());
}

// Times enter the key rounded to three decimals, so 1.0001 and 1.0 make the same key. The later
// entry wins in the table, and therefore index 1 maps to position 3 as well.
TEST(DetectionMapping, EqualKeysMapToLaterPosition) {
  auto segments = numbered(4);
  segments[3].text = segments[1].text;
  segments[3].start = segments[1].start + 0.0001;  // same to three decimals
  segments[3].end = segments[1].end;
  const auto index = index_segments_by_key(segments);
  const DetectionGroup group = segments;
  EXPECT_EQ(map_detection_indices(group, {1}, index), (std::vector<std::size_t>{3}));
  EXPECT_EQ(map_detection_indices(group, {3}, index), (std::vector<std::size_t>{3}));
}

TEST(SuspiciousLog, ItemsInIndentedFormAndCount) {
  auto segments = numbered(2);
  EXPECT_EQ(suspicious_segments_log_line(segments, {}), "[AI校正V2] 识别出的可疑点: count=0, data=[]\n");
  // Index 5 lies beyond the two segments, so it is skipped and not counted either. Whole seconds
  // are written as 1.0.
  const auto line = suspicious_segments_log_line(segments, {1, 5});
  EXPECT_EQ(line,
            "[AI校正V2] 识别出的可疑点: count=1, data=[\n"
            "  {\n"
            "    \"segment_index\": 1,\n"
            "    \"id\": 2,\n"
            "    \"text\": \"句1\",\n"
            "    \"start\": 1.0,\n"
            "    \"end\": 1.5\n"
            "  }\n"
            "]\n");
}

}  // namespace
}  // namespace quorle::ai
