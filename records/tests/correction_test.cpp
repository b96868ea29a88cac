/*
 * Checks how subtitle correction data is read from language model replies and how the resulting
 * records are written. Detection replies are reduced to a list of indices and correction replies
 * to a list of items, whichever of several accepted shapes the reply has. The remaining tests
 * cover the word corrections, the three-decimal times, the statistics and the indented output.
 */
#include "records/correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;
using quorle::testing::via_value;

struct Case {
  const char* in;
  const char* out;
};

TEST(WordCorrection, ReadFromValue) {
  // These reads start from an already parsed value, so their errors carry no line or column.
  // Positions must be integers: 1.0 is refused as the wrong type even though it is whole, and -1
  // as a value out of range.
  const Case cases[] = {
      {R"({"correct":"甲","wrong":"乙","start":3,"end":4})", R"({"correct":"甲","wrong":"乙","start":3,"end":4})"},
      {R"(["甲","乙",3,4])", R"({"correct":"甲","wrong":"乙","start":3,"end":4})"},
      {R"({"correct":"甲","wrong":"乙","start":3})", "error: missing field `end`"},
      {R"({"correct":"甲","wrong":"乙","start":1.0,"end":4})",
       "error: invalid type: floating point `1.0`, expected u64"},
      {R"({"correct":"甲","wrong":"乙","start":-1,"end":4})", "error: invalid value: integer `-1`, expected u64"},
      {R"(["甲","乙",3])", "error: invalid length 3, expected struct WordCorrection with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<WordCorrection>(c.in), c.out) << c.in;
  // The line-by-line reply: one list per subtitle line, each element in either form.
  EXPECT_EQ(via_value<std::vector<std::vector<WordCorrection>>>(R"([[],[["a","b",0,1]]])"),
            R"([[],[{"correct":"a","wrong":"b","start":0,"end":1}]])");
}

TEST(CorrectionReplies, Detection) {
  // A null error means the reply must read, and then the indices are compared; otherwise they are
  // not looked at.
  struct Reply {
    const char* text;
    std::vector<std::uint64_t> indices;
    const char* error;
  };
  // A bare array is read as the segment list, and other valid JSON as an object whose segments may
  // be absent. The prefix of the message tells which way was taken, so the string "3" fails with
  // the object message. Indices keep their order and repeats: 4, 2, 4 stays as it is.
  const Reply cases[] = {
      {R"({"segments":[]})", {}, nullptr},
      {"{}", {}, nullptr},
      {"[]", {}, nullptr},
      {R"([{"i":3}])", {3}, nullptr},
      {R"({"segments":[{"i":4},[2],{"i":4,"t":"x"}],"note":"ok"})", {4, 2, 4}, nullptr},
      {R"([[]])", {}, "解析 segment 数组失败: invalid length 0, expected struct LlmSuspiciousItem with 1 element"},
      {R"({"segments":null})", {}, "解析 segment 对象失败: invalid type: null, expected a sequence"},
      {R"([{"i":-1}])", {}, "解析 segment 数组失败: invalid value: integer `-1`, expected u64"},
      {R"("3")", {}, "解析 segment 对象失败: invalid type: string \"3\", expected struct LlmSuspiciousResponse"},
      {"not json", {}, "解析 JSON 失败: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_detection_reply(c.text);
    if (c.error) {
      EXPECT_EQ(r.ok() ? "ok" : r.error(), c.error) << c.text;
    } else {
      // An assertion that ends the test is needed here, because the next line dereferences the
      // result.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.indices) << c.text;
    }
  }
}

TEST(CorrectionReplies, CorrectionShapes) {
  // All three fields have defaults, so even an empty array reads. For i and t null is allowed, but
  // c must be a list when it is present. Its elements are string maps: a repeated key keeps the
  // last value, here "c" for wrong, and the keys are written in sorted order.
  const Case items[] = {
      {R"({"i":1,"t":"好"})", R"({"i":1,"t":"好","c":[]})"},
      {R"({"i":null,"t":null})", R"({"i":null,"t":null,"c":[]})"},
      {R"({"ii":1,"tt":"x","cc":3})", R"({"i":null,"t":null,"c":[]})"},
      {R"([2,"t",[{"wrong":"a","correct":"b","wrong":"c"}]])", R"({"i":2,"t":"t","c":[{"correct":"b","wrong":"c"}]})"},
      {"[]", R"({"i":null,"t":null,"c":[]})"},
      {R"({"c":null})", "error: invalid type: null, expected a sequence at line 1 column 9"},
      {R"({"i":1,"c":[{"wrong":"a","correct":1}]})",
       "error: invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"i":1,"c":["a"]})", "error: invalid type: string \"a\", expected a map at line 1 column 15"},
      {R"({"i":1.5})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
  };
  for (const auto& c : items) EXPECT_EQ(via_text<LlmCorrectionResponse>(c.in), c.out) << c.in;

  // The keys inside c are not fixed names: these Chinese ones are kept too, and come out sorted.
  // The spaces around the text also survive.
  const std::string item = R"({"i":0,"t":" 你好 ","c":[{"错误的词":"泥","正确的词":"你"}]})";
  const std::string expected = R"([{"i":0,"t":" 你好 ","c":[{"正确的词":"你","错误的词":"泥"}]}])";
  // The same item is wrapped in an object, put in a bare array, and given alone; all three must
  // yield a batch of one.
  for (const std::string& reply : {R"({"segments":[)" + item + "]}", "[" + item + "]", item}) {
    auto r = read_correction_reply(reply);
    ASSERT_TRUE(r.ok()) << reply;
    EXPECT_EQ(records::to_text(*r), expected) << reply;
  }
  // Unlike detection, a failed correction reply gives one fixed message, whether the syntax or the
  // shape was wrong.
  for (const char* bad : {R"([{"i":"1"}])", R"("text")", "{} trailing", "null"}) {
    auto r = read_correction_reply(bad);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "解析批量纠错 JSON 失败") << bad;
  }
  // An object that holds no item reads as an empty batch.
  for (const char* none : {R"({"segments":[]})", "{}", R"({"note":"none"})", "[]"}) {
    auto r = read_correction_reply(none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_TRUE(r->empty()) << none;
  }
}

TEST(DetectionSegmentItem, ThreeDecimalTimes) {
  struct Time {
    double seconds;
    const char* text;
  };
  // 0.0625 is exact in binary and lies halfway between two thousandths; the tie goes to the even
  // digit, giving 0.062. Rounding may carry through the whole number, as 3599.9996 becomes
  // 3600.000.
  const Time times[] = {{1.5, "1.500"}, {2.0004, "2.000"},   {0.0625, "0.062"},
                        {0, "0.000"},   {12.3456, "12.346"}, {3599.9996, "3600.000"}};
  for (const auto& t : times) EXPECT_EQ(three_decimals(t.seconds), t.text) << t.seconds;

  std::vector<DetectionSegmentItem> batch{{0, three_decimals(1.5), three_decimals(2.0004), "a", true},
                                          {1, three_decimals(0.0625), "1.000", "b", false}};
  // Going through a value sorts the keys, so end comes first. Writing the record directly with
  // to_text could give another order and would not match this text.
  EXPECT_EQ(json::dump(records::to_value(batch)),
            R"([{"end":"2.000","i":0,"is_target":true,"start":"1.500","text":"a"},)"
            R"({"end":"1.000","i":1,"is_target":false,"start":"0.062","text":"b"}])");
}

TEST(CorrectionStats, Written) {
  CorrectionStats stats{3, 12.5, {2, 100, 20}, {1, 50, 10}};
  EXPECT_EQ(records::to_text(stats), R"({"suspect_count":3,"elapsed_seconds":12.5,)"
                                     R"("detection":{"request_count":2,"input_tokens":100,"output_tokens":20},)"
                                     R"("correction":{"request_count":1,"input_tokens":50,"output_tokens":10}})");
  // Infinity has no JSON form, so the field stays in place with null as its value.
  stats.elapsed_seconds = INFINITY;
  EXPECT_NE(records::to_text(stats).find(R"("elapsed_seconds":null)"), std::string::npos);
}

TEST(CorrectedSegmentItem, WrittenIndented) {
  // The segment times are strings and keep their trailing zeros, while the positions in a
  // correction are plain integers.
  CorrectedSegmentItem item{120, "1.500", "2.000", "你好", {{"你", "泥", 0, 1}}};
  EXPECT_EQ(records::to_text(item, json::Style::Indented),
            "{\n  \"segment_index\": 120,\n  \"start\": \"1.500\",\n  \"end\": \"2.000\",\n  \"text\": \"你好\",\n"
            "  \"corrections\": [\n    {\n      \"correct\": \"你\",\n      \"wrong\": \"泥\",\n"
            "      \"start\": 0,\n      \"end\": 1\n    }\n  ]\n}");
}

}  // namespace
