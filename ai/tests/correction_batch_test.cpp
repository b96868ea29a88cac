/*
 * Covers the correction step from flagged segments to logged result. build_correction_batches cuts
 * the segment list into windows, build_correction_prompt puts one window into the prompt as JSON,
 * and parse_correction_batch reads the model's reply against that same window. The model works
 * with positions inside the window; batch_start_index is what turns them back into positions in
 * the full list. The remaining tests cover the conversion to simplified characters, the log line,
 * and the search that gives a wrong term its place in the text.
 */
#include "ai/correction_batch.h"

#include <gtest/gtest.h>

#include "records/json.h"

namespace quorle::ai {
namespace {

// The text carries the zero-based position while id is one-based, so a test can tell from the text
// alone which source segment it holds. Element 122 has id 123, text 句122, start 122.5 and end
// 123.0.
std::vector<CorrectionSegment> numbered(std::size_t n) {
  std::vector<CorrectionSegment> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].id = i + 1;
    out[i].text = "句" + std::to_string(i);
    out[i].start = static_cast<double>(i) + 0.5;
    out[i].end = static_cast<double>(i) + 1.0;
  }
  return out;
}

// Windows start at multiples of 120, and one without a flagged segment is left out: with 300
// segments and flags 5 and 130, nothing is returned for 240 to 299. Flags are rewritten relative
// to their window, so 130 becomes 130 - 120 = 10. The last window may be short: 250 segments leave
// 10 from position 240, and flag 245 becomes 5.
TEST(CorrectionBatches, WindowsHoldingFlags) {
  struct Window {
    std::uint64_t start;
    std::size_t size;
    std::vector<std::uint64_t> suspects;
    bool operator==(const Window&) const = default;
  };
  struct Case {
    std::size_t n;
    std::vector<std::size_t> flagged;
    std::vector<Window> want;
  } cases[] = {
      {300, {5, 130}, {{0, 120, {5}}, {120, 120, {10}}}},
      {250, {5, 130, 131}, {{0, 120, {5}}, {120, 120, {10, 11}}}},
      {240, {119, 120}, {{0, 120, {119}}, {120, 120, {0}}}},
      {250, {245}, {{240, 10, {5}}}},
      {10, {}, {}},
      {0, {}, {}},
  };
  for (const auto& c : cases) {
    const auto batches = build_correction_batches(numbered(c.n), c.flagged);
    std::vector<Window> got;
    for (const auto& b : batches) {
      got.push_back({b.batch_start_index, b.segments.size(), b.suspect_indices});
      for (std::size_t i = 0; i < b.segments.size(); ++i) {
        const auto& item = b.segments[i];
        EXPECT_EQ(item.i, i);
        // Proves that the slice really begins at batch_start_index: item 10 of the window at 120
        // has to read 句130.
        EXPECT_EQ(item.text, "句" + std::to_string(b.batch_start_index + i));
        // The flag on an item and the suspect list state the same fact twice in the prompt, so
        // they are compared for each item, unflagged ones included.
        const bool target =
            std::find(b.suspect_indices.begin(), b.suspect_indices.end(), i) != b.suspect_indices.end();
        EXPECT_EQ(item.is_target, target) << c.n << " at " << i;
      }
    }
    EXPECT_EQ(got, c.want) << c.n;
  }
}

TEST(CorrectionPrompt, InstructionsThenBatchJson) {
  auto segments = numbered(2);
  segments[0].start = 1;
  segments[0].end = 2.5;
  segments[1].text = "第\"二\"";
  const auto batch = build_correction_batches(segments, {1}).at(0);
  // Times go out as strings with three decimals, and the keys stand in alphabetical order at two
  // spaces of indent. The quotes inside the second text have to arrive escaped, or the prompt
  // would carry broken JSON.
  const std::string json = R"({
  "segments": [
    {
      "end": "2.500",
      "i": 0,
      "is_target": false,
      "start": "1.000",
      "text": "句0"
    },
    {
      "end": "2.000",
      "i": 1,
      "is_target": true,
      "start": "1.500",
      "text": "第\"二\""
    }
  ],
  "suspect_indices": [
    1
  ]
})";
  // Korean gets the same opening as Chinese, so a language without a text of its own here still
  // yields a full prompt.
  struct Case {
    const char* language;
    const char* first_line;
    const char* last_line;
  } cases[] = {
      {"en", "You are fixing suspicious ASR subtitle sentences in one batch.\n", "\nInput:\n"},
      {"ja", "你要纠正一批“疑似有误”的日语 ASR 字幕句子。\n", "\n输入：\n"},
      {"zh", "你要纠正一批“疑似有误”的 ASR 字幕句子。\n", "\n输入：\n"},
      {"ko", "你要纠正一批“疑似有误”的 ASR 字幕句子。\n", "\n输入：\n"},
  };
  for (const auto& c : cases) {
    const std::string prompt = build_correction_prompt(batch, c.language);
    EXPECT_TRUE(prompt.starts_with(c.first_line)) << c.language;
    // This has to stop the test on failure: the next check subtracts json.size() from
    // prompt.size(), which would wrap around if the prompt were the shorter one.
    ASSERT_TRUE(prompt.ends_with(json)) << prompt;
    EXPECT_TRUE(prompt.substr(0, prompt.size() - json.size()).ends_with(c.last_line)) << c.language;
  }
  EXPECT_NE(build_correction_prompt(batch, "ja").find("8. 日语里出现的汉字必须统一使用简体字"), std::string::npos);
}

// A batch starting at 120 whose segment 2 (text "他说错词了") is the only suspect.
CorrectionBatch batch_at_120() {
  // With 123 segments the second window holds positions 120 to 122, so flag 122 becomes index 2.
  // The first window has no flag and is not returned, which is why at(0) is the window at 120.
  auto segments = numbered(123);
  segments[122].text = "他说错词了";
  return build_correction_batches(segments, {122}).at(0);
}

// The reply may be an object with a segments list, the same inside a code fence, a bare array or a
// single item, and the correction keys come in several spellings. An item counts only if its index
// is a suspect of the batch: 1, 3, 200 and a missing index are dropped without an error. An index
// given twice yields two items, in reply order.
TEST(CorrectionReply, ReadAndChecked) {
  struct Item {
    std::uint64_t segment_index;
    std::string text;
    std::vector<WordCorrection> corrections;
    bool operator==(const Item&) const = default;
  };
  // Offsets count characters, with the end exclusive: in 他说错词了 the term covers characters 2 and 3.
  // They refer to the batch's own text, not the corrected one, since replies whose text is just x
  // still expect 2 to 4.
  const WordCorrection fix{"对词", "错词", 2, 4};
  struct Case {
    const char* name;
    std::string reply;
    // A correction without a recognised pair of keys is read as wrong term to correct term, so the
    // lone key "wrong" is itself taken as the wrong term. A term that is not in the segment gets
    // the range from 0 to its own length, here 0 to 5. Terms that are equal after trimming give no
    // correction, and a missing text becomes an empty one.
    std::vector<Item> want;
  } cases[] = {
      {"object", R"({"segments":[{"i":2,"t":" 修正后 ","c":[{"wrong":"错词","correct":"对词"}]}]})",
       {{122, "修正后", {fix}}}},
      {"fenced", "```json\n{\"segments\":[{\"i\":2,\"t\":\"x\",\"c\":[{\"wrong\":\"错词\",\"correct\":\"对词\"}]}]}\n```",
       {{122, "x", {fix}}}},
      {"bare array", R"([{"i":2,"t":"x","c":[{"错误的词":"错词","正确的词":"对词"}]}])", {{122, "x", {fix}}}},
      {"one item", R"({"i":2,"t":"x","c":[{"wrong_term":"错词","correct_term":"对词"}]})", {{122, "x", {fix}}}},
      {"empty object", "{}", {}},
      {"not marked", R"({"segments":[{"i":1,"t":"x","c":[]},{"i":3,"t":"y","c":[]}]})", {}},
      {"past the batch", R"({"segments":[{"i":200,"t":"x","c":[]}]})", {}},
      {"no index", R"({"segments":[{"t":"x","c":[]}]})", {}},
      {"twice", R"({"segments":[{"i":2,"t":"a"},{"i":2,"t":"b"}]})", {{122, "a", {}}, {122, "b", {}}}},
      {"plain pair", R"({"segments":[{"i":2,"t":"x","c":[{"旧词":"新词"}]}]})", {{122, "x", {{"新词", "旧词", 0, 2}}}}},
      {"wrong key only", R"({"segments":[{"i":2,"t":"x","c":[{"wrong":"错词"}]}]})",
       {{122, "x", {{"错词", "wrong", 0, 5}}}}},
      {"equal terms, no text", R"({"segments":[{"i":2,"c":[{"wrong":"a","correct":" a "}]}]})", {{122, "", {}}}},
  };
  const auto batch = batch_at_120();
  for (const auto& c : cases) {
    auto items = parse_correction_batch(c.reply, batch);
    ASSERT_TRUE(items.ok()) << c.name << ": " << items.error();
    std::vector<Item> got;
    for (const auto& i : *items) {
      // The replies carry no times, so the start has to come from the batch: 122 + 0.5, written
      // with three decimals.
      EXPECT_EQ(i.start, "122.500") << c.name;
      got.push_back({i.segment_index, i.text, i.corrections});
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Valid JSON followed by more text, and a bare number, fail just like plain prose, with one
  // fixed message that gives no parser detail.
  for (const char* bad : {"not json", R"({"segments":[]} trailing)", "42"}) {
    auto r = parse_correction_batch(bad, batch);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "解析批量纠错 JSON 失败");
  }
}

// Only the Japanese codes trigger the conversion; Chinese text in traditional characters keeps its
// form.
TEST(CorrectionReply, JapaneseTextsBecomeSimplified) {
  for (auto [language, want] : {std::pair{"ja", "学习"}, {"japanese", "学习"}, {"zh", "學習"}, {"en", "學習"}})
    EXPECT_EQ(to_simplified_for_japanese("學習", language), want) << language;
}

TEST(CorrectionLog, LineWithIndicesAndItems) {
  const auto batch = batch_at_120();
  // The line mixes two kinds of index: suspect_indices stays relative to the batch (2), while
  // segment_index is the position in the full list (122). Keys follow a fixed order here, not the
  // alphabetical one of the prompt.
  CorrectedSegmentItem item{122, "122.500", "123.000", "修正", {{"对", "错", 1, 2}}};
  EXPECT_EQ(corrected_batch_log_line(batch, {item}),
            "[AI校正V2] LLM纠错后数据: batch_start_index=120, suspect_indices=[2], returned_count=1, data=[\n"
            "  {\n"
            "    \"segment_index\": 122,\n"
            "    \"start\": \"122.500\",\n"
            "    \"end\": \"123.000\",\n"
            "    \"text\": \"修正\",\n"
            "    \"corrections\": [\n"
            "      {\n"
            "        \"correct\": \"对\",\n"
            "        \"wrong\": \"错\",\n"
            "        \"start\": 1,\n"
            "        \"end\": 2\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "]\n");
}

// Both terms are trimmed first, the ideographic space included. Offsets count characters, so ab丙丁
// and 甲乙丙丁 both give 2 to 4 although their byte lengths differ. A term that is not found still
// yields a correction, placed at 0 to its own length. There is no result when either term is blank
// or both are equal after trimming.
TEST(WordCorrection, LocatedInCharacters) {
  struct Loc {
    const char* text;
    const char* wrong;
    const char* correct;
    const char* out;  // written, or "none"
  };
  const Loc cases[] = {
      {"甲乙丙丁", "丙丁", "冰钉", R"({"correct":"冰钉","wrong":"丙丁","start":2,"end":4})"},
      {"ab丙丁", "丙丁", "冰钉", R"({"correct":"冰钉","wrong":"丙丁","start":2,"end":4})"},
      {"甲乙丙丁", "\u3000 丙丁\n", " 冰钉 ", R"({"correct":"冰钉","wrong":"丙丁","start":2,"end":4})"},
      {"甲乙丙丁", "戊己", "庚", R"({"correct":"庚","wrong":"戊己","start":0,"end":2})"},
      {"甲乙丙丁", "丙丁", " 丙丁", "none"},
      {"甲乙丙丁", " ", "丙", "none"},
      {"甲乙丙丁", "丙", "", "none"},
  };
  for (const auto& c : cases) {
    auto w = locate_correction(c.text, c.wrong, c.correct);
    EXPECT_EQ(w ? records::to_text(*w) : "none", c.out) << c.text << " / " << c.wrong;
  }
}

}  // namespace
}  // namespace quorle::ai
