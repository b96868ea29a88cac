/*
 * Pins the exact results of the transcript conversions with tables of inputs and wanted values.
 * JSON literals go through parse, and most results are compared as dumped text, so key order,
 * nulls and the ".0" on whole numbers count as part of the contract. The tests follow a
 * transcript's way through the code: time stamps, SRT blocks, service words, segments, subtitle
 * shapes and, last, the rounded output. They share no state, so they can run in any order.
 */
#include "online/transcript_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/record.h"

namespace quorle::online {
namespace {

// Bad JSON in a case marks the test as failed but does not stop it; an empty value comes back so
// the remaining cases still run.
Json parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// Writes the blocks as one array, so a missing, extra or misplaced block shows up in a single
// comparison.
std::string dump_all(const std::vector<Json>& values) { return json::dump(Json(values)); }

// Exactly three pieces between colons are needed, so "01:02,500" and "1:00:00:00" give 0 as a
// whole. An unreadable piece costs just itself: "aa:01:02,000" is 62, and the inner space in "00:
// 01:03,000" loses the minute and leaves 3. Digits after the comma count as whole milliseconds, so
// ",5" adds 0.005, while ".250" belongs to the seconds.
TEST(SrtTimestamp, ReadsEachPieceAsANumberOrZero) {
  const std::pair<const char*, double> cases[] = {
      {"00:01:02,500", 62.5},
      {"1:2:3", 3723},
      {"00:00:01.250", 1.25},
      {"00:00:01,5", 1.005},
      {"  00:00:03,000 \t", 3},
      {"01:02,500", 0},
      {"1:00:00:00", 0},
      {"aa:01:02,000", 62},
      {"00: 01:03,000", 3},
      {"00:01:02,500,9", 62.5},
      {"+1:00:00,000", 3600},
      {"+-1:00:00,000", 0},
      {"", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(parse_srt_timestamp(in), want) << in;
  // "inf" is valid number syntax, so the hours become infinite and the sum stays infinite; the SRT
  // reader then has to write such a time as null.
  EXPECT_TRUE(std::isinf(parse_srt_timestamp("inf:00:00")));
}

TEST(OnlineSrt, ReadsBlocks) {
  struct Case {
    const char* name;
    std::string srt;
    const char* want;
  };
  // Some outcomes are easy to misread. With no blank line between blocks, the second block's index
  // and times become text of the first. " X1:40" after the end time adds a colon, so that time has
  // four pieces and reads as 0, yet the block stays. After a bad time line the scan resumes on the
  // very next line, which is why "3" can open a block.
  const Case cases[] = {
      {"two blocks", "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:02,000 --> 00:00:03,500\nWorld\nagain\n",
       R"([{"end":2.0,"start":1.0,"text":"Hello"},{"end":3.5,"start":2.0,"text":"World\nagain"}])"},
      {"carriage returns",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n2\r\n00:00:02,000 --> 00:00:03,500\r\nWorld\r\nagain\r\n",
       R"([{"end":2.0,"start":1.0,"text":"Hello"},{"end":3.5,"start":2.0,"text":"World\nagain"}])"},
      {"no blank line between blocks", "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:02,000 --> 00:00:03,000\nB\n",
       R"([{"end":2.0,"start":1.0,"text":"A\n2\n00:00:02,000 --> 00:00:03,000\nB"}])"},
      {"text after the end time", "1\n00:00:01,000 --> 00:00:02,000 X1:40\nA\n",
       R"([{"end":0.0,"start":1.0,"text":"A"}])"},
      {"index as the last line", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2", R"([{"end":2.0,"start":1.0,"text":"A"}])"},
      {"arrow without spaces dropped", "1\n00:00:01,000-->00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       R"([{"end":4.0,"start":3.0,"text":"B"}])"},
      {"blank time line dropped", "1\n\nA\n", "[]"},
      {"plus index, minus and overflow are text", "junk\n-1\n4294967296\n+7\n00:00:01,000 --> 00:00:02,000\nA\n",
       R"([{"end":2.0,"start":1.0,"text":"A"}])"},
      {"dropped block's index-like text line starts a block",
       "1\nbad time\n3\n00:00:05,000 --> 00:00:06,000\nC\n", R"([{"end":6.0,"start":5.0,"text":"C"}])"},
      {"block without text", "1\n00:00:01,000 --> 00:00:02,000\n\n", R"([{"end":2.0,"start":1.0,"text":""}])"},
      {"infinite time as null", "1\ninf:00:00 --> 00:00:02,000\nA\n", R"([{"end":2.0,"start":null,"text":"A"}])"},
  };
  // The case name is printed on a mismatch, as the SRT texts alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(dump_all(parse_online_srt(c.srt)), c.want) << c.name;
}

TEST(ServiceWords, ReadWordObjects) {
  struct Case {
    const char* in;
    const char* word;
    double start;
    std::optional<float> confidence;
  };
  // A "word" of 5 gives an empty word although "text" is there, since the key's presence decides.
  // A "confidence" key is not read, and a start given as the string "1" counts as 0.
  const Case cases[] = {
      {R"({"word":"x","text":"y","start":1,"end":2})", "x", 1, std::nullopt},
      {R"({"word":5,"text":"y"})", "", 0, std::nullopt},
      {R"({"text":"y","start":-2})", "y", -2, std::nullopt},
      {R"({"word":"x","probability":0.87})", "x", 0, 0.87f},
      {R"({"word":"x","confidence":0.5})", "x", 0, std::nullopt},
      {R"({"word":"x","start":"1"})", "x", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    WordTimestamp w = word_from_json_object(parse(c.in));
    EXPECT_EQ(w.word, c.word) << c.in;
    EXPECT_EQ(w.start, c.start) << c.in;
    // Compares optionals, so a missing score differs from a score of 0.
    EXPECT_EQ(w.confidence, c.confidence) << c.in;
  }
  // One element that is no object fails the whole array, while an empty array is a success with no
  // words; callers can tell the two apart.
  EXPECT_FALSE(words_from_json_array(parse(R"([{"word":"a"},3])")).has_value());
  auto empty = words_from_json_array(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(SegmentValues, KeepOnlyValuesThatReadAsSegments) {
  struct Case {
    const char* name;
    const char* values;
    const char* want;  // the kept segments, written back
  };
  // A "text" key wins even when it holds null, and that null then costs the whole segment. A
  // segment that can't be read disappears without affecting its neighbours.
  const Case cases[] = {
      {"word moves to text", R"([{"start":0,"end":1,"text":"a","words":[{"word":"x","start":0,"end":1}]}])",
       R"([{"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":[{"word":"x","start":0.0,"end":1.0,"confidence":null}]}])"},
      {"text wins over word",
       R"([{"start":0,"end":1,"text":"a","words":[{"word":"x","text":"y","start":0,"end":1,"probability":0.9}]}])",
       R"([{"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":[{"word":"y","start":0.0,"end":1.0,"confidence":null}]}])"},
      {"null text makes the segment unreadable",
       R"([{"start":0,"end":1,"text":"a","words":[{"word":"x","text":null,"start":0,"end":1}]}])", "[]"},
      {"a segment without text is left out, its neighbours stay",
       R"([{"start":0,"end":1,"text":"a"},{"start":1,"end":2},{"start":2,"end":3,"text":"c"}])",
       R"([{"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":null},{"speaker_id":null,"start":2.0,"end":3.0,"text":"c","words":null}])"},
      {"non-object word and numeric speaker",
       R"([{"start":0,"end":1,"text":"a","words":[1]},{"start":0,"end":1,"text":"b","speaker_id":3}])", "[]"},
  };
  for (const auto& c : cases) {
    auto values = parse(c.values);
    auto segments = segment_from_json_object(std::vector<Json>(values.begin(), values.end()));
    // The record writer keeps field order, "speaker_id" first, unlike json::dump, which gives
    // sorted keys in the other tests.
    EXPECT_EQ(records::to_text(segments), c.want) << c.name;
  }
}

TEST(SegmentsJson, IdsByPositionWordsAsText) {
  EXPECT_EQ(*segments_to_json_string({}), "[]");
  // One segment has a speaker and no words, the other a NaN end and a scored word. The wanted text
  // shows that speaker and score are left out, missing words become [], and NaN becomes null.
  Segment plain{std::string("spk"), 1.5, 2, "a", std::nullopt};
  Segment worded{std::nullopt, 2, std::numeric_limits<double>::quiet_NaN(), "b",
                 std::vector<WordTimestamp>{{"w", 2, 2.5, 0.5f}}};
  EXPECT_EQ(*segments_to_json_string({plain, worded}),
            R"([{"end":2.0,"id":0,"start":1.5,"text":"a","words":[]},)"
            R"({"end":null,"id":1,"start":2.0,"text":"b","words":[{"end":2.5,"start":2.0,"text":"w"}]}])");
}

TEST(SubtitleShapes, RoundTripKeepsTextTimesAndWordsOnly) {
  std::vector<Segment> in{{std::string("s1"), 0, 1, "a", std::vector<WordTimestamp>{{"x", 0, 0.5, 0.9f}}},
                          {std::nullopt, 1, 2, "b", std::nullopt}};
  auto subs = segments_to_subtitle_segments(in);
  // Stops the test on a wrong count, because the lines below index both elements.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1].id, 1u);
  EXPECT_EQ(records::to_text(subs[0].words),
            R"([{"text":"x","word":"x","start":0.0,"end":0.5,"confidence":null,"probability":null}])");
  auto back = subtitle_segments_to_segments(subs);
  // The way back can't restore what the subtitle shape does not carry: speaker "s1" and the 0.9
  // score are gone, and the absent word list of the second segment returns as an empty one.
  std::vector<Segment> want{{std::nullopt, 0, 1, "a", std::vector<WordTimestamp>{{"x", 0, 0.5, std::nullopt}}},
                            {std::nullopt, 1, 2, "b", std::vector<WordTimestamp>{}}};
  EXPECT_EQ(back, want);
  // A word with neither text nor word keeps an empty word.
  subs[0].words[0] = WordLevel6{std::nullopt, std::string("only-word"), 0, 1, {}, {}};
  // With both fields absent the last fallback applies, an empty string.
  subs[1].words.push_back(WordLevel6{});
  back = subtitle_segments_to_segments(subs);
  EXPECT_EQ((*back[0].words)[0].word, "only-word");
  EXPECT_EQ((*back[1].words)[0].word, "");

  std::vector<TextSpan> spans = to_plain_segments({{"x", 1, 2, 0.3f}});
  EXPECT_EQ(spans, (std::vector<TextSpan>{{"x", 1, 2}}));
  EXPECT_EQ(from_plain_segments(spans), (std::vector<WordTimestamp>{{"x", 1, 2, std::nullopt}}));
}

TEST(SegmentWriter, RoundsTimesToMilliseconds) {
  // Halves move away from zero on both sides: 1.2345 becomes 1.235 and -1.2345 becomes -1.235.
  const std::pair<double, const char*> times[] = {
      {1.2345, "1.235"}, {-1.2345, "-1.235"}, {1.0005, "1.001"}, {62.5, "62.5"},
      {12.3456, "12.346"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [t, want] : times) EXPECT_EQ(json::dump(serialize_rounded_time_field(t)), want) << t;

  // Rounding can reach a whole second: 1.9996 is 1999.6 ms, then 2000, written as 2.0. The score
  // 0.87f has to come out as 0.87 and not as the longer digits of its double value.
  Segment s{std::nullopt, 0.0004, 1.9996, "t", std::vector<WordTimestamp>{{"w", 0.12345, 0.5, 0.87f}, {"v", 1, 2, {}}}};
  EXPECT_EQ(json::dump(segment_to_value(s)),
            R"({"end":2.0,"speaker_id":null,"start":0.0,"text":"t","words":[)"
            R"({"confidence":0.87,"end":0.5,"start":0.123,"word":"w"},{"confidence":null,"end":2.0,"start":1.0,"word":"v"}]})");
  // Absent words are null in this shape, not the [] that segments_to_json_string writes.
  EXPECT_EQ(json::dump(segment_to_value(Segment{std::string("A"), 1, 2, "", std::nullopt})),
            R"({"end":2.0,"speaker_id":"A","start":1.0,"text":"","words":null})");
}

}  // namespace
}  // namespace quorle::online
