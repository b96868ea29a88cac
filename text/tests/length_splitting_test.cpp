/*
 * Checks how over-long segments are cut into lines at word boundaries and how short gaps between
 * segments are closed. A segment's length in units is compared with the limit: one that fits only
 * has its end recomputed from its words, a longer one is cut. The limit is a target rather than a
 * hard cap, since a short tail is joined back to the line before it.
 */
#include "text/length_splitting.h"

#include <gtest/gtest.h>

#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::Segment;
using quorle::text::testing::segment_of;

std::vector<std::string> texts(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

TEST(TextLengthUnits, WideCharactersOrWords) {
  // Han characters count one each and the space between them nothing, so "今天 天气" is 4. Kana is
  // counted by spaced words like Latin text, which makes the Japanese row 2. Empty and blank texts
  // still count as 1.
  struct Case {
    const char* text;
    std::size_t units;
  } cases[] = {{"今天天气很好", 6}, {"今天 天气", 4}, {"Hello world", 2}, {"Hello,world", 1}, {"5G", 1},
               {"ありがとう ございます", 2}, {"", 1}, {"   ", 1}, {"，", 1}};
  for (const auto& c : cases) EXPECT_EQ(text_length_units(c.text), c.units) << c.text;
}

TEST(ProcessWhisperResult, FittingSegmentEndsAtItsLastMeaningfulWord) {
  // A full stop that ends 0.7 s after "好" is ignored and the end falls back to 10.2, but one only
  // 0.1 s later is accepted. A comma is accepted even at 10.9.
  auto seg = segment_of({"好", "。"}, "好。");
  (*seg.words)[0] = {"好", 10.0, 10.2, std::nullopt};
  (*seg.words)[1] = {"。", 10.0, 10.9, std::nullopt};
  EXPECT_DOUBLE_EQ(process_whisper_result({seg}, 10)[0].end, 10.2);
  (*seg.words)[1] = {"。", 10.0, 10.3, std::nullopt};
  EXPECT_DOUBLE_EQ(process_whisper_result({seg}, 10)[0].end, 10.3);
  (*seg.words)[1] = {"，", 10.0, 10.9, std::nullopt};
  EXPECT_DOUBLE_EQ(process_whisper_result({seg}, 10)[0].end, 10.9);
}

TEST(ProcessWhisperResult, CutsAndTheShortTailRule) {
  auto pairs = [](int n) {
    std::vector<std::string> w;
    for (int i = 0; i < n; ++i) w.push_back("天气");
    return w;
  };
  auto join = [](const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += x;
    return s;
  };
  // Each pair is 2 units, so a limit of 10 holds five. Thirteen pairs leave a tail of three, which
  // stands alone; eleven would leave one, so the last line takes six pairs, 12 units.
  struct Case {
    std::vector<std::string> words;
    std::string text;
    std::size_t max;
    std::vector<std::string> lines;
  } cases[] = {
      {pairs(13), join(pairs(13)), 10, {join(pairs(5)), join(pairs(5)), join(pairs(3))}},
      {pairs(11), join(pairs(11)), 10, {join(pairs(5)), join(pairs(6))}},
      {{"我们", "今天", "，", "去", "公园", "散步"}, "我们今天，去公园散步", 4, {"我们今天，", "去公园散步"}},
      {{"I", "went", "out", "and", "then", "we", "talked", "for", "hours"},
       "I went out and then we talked for hours",
       5,
       {"I went out", "and then we talked for hours"}},
      // Every cut removed by the short-tail rule: the segment comes back as it was.
      {{"天气", "好"}, "天气好", 2, {"天气好"}},
  };
  for (const auto& c : cases) {
    auto seg = segment_of(c.words, c.text);
    // No word ends at 99, so finding it in the output proves that an uncut long segment does not
    // get its end from its words.
    seg.end = 99;
    auto out = process_whisper_result({seg}, c.max);
    EXPECT_EQ(texts(out), c.lines) << c.text;
    if (c.lines.size() == 1) {
      EXPECT_EQ(out[0].end, 99);
    }
  }
}

TEST(ProcessWhisperResult, LongSegmentsWithoutWordsPassThrough) {
  // Six units exceed the limit of 2, but without words there is no place to cut, whether the list
  // is absent or empty.
  Segment none{std::nullopt, 0, 1, "今天天气很好", std::nullopt};
  Segment empty{std::nullopt, 0, 1, "今天天气很好", std::vector<quorle::WordTimestamp>{}};
  EXPECT_EQ(process_whisper_result({none, empty}, 2), (std::vector<Segment>{none, empty}));
}

TEST(CloseSegmentGaps, OnlyGapsBelowTheThreshold) {
  // The first segment ends at 1.0. A gap of 0.5 is closed, a gap equal to the threshold is not,
  // and neither an overlap nor a negative threshold changes anything. The last word's end must
  // move with its segment.
  struct Case {
    double next_start, threshold, end;
  } cases[] = {{1.5, 1.0, 1.5}, {2.0, 1.0, 1.0}, {0.8, 1.0, 1.0}, {1.5, -3, 1.0}};
  for (const auto& c : cases) {
    auto a = segment_of({"a"});
    a.end = 1.0;
    (*a.words)[0].end = 1.0;
    Segment b{std::nullopt, c.next_start, c.next_start + 1, "b", std::nullopt};
    auto out = close_segment_gaps({a, b}, c.threshold);
    EXPECT_DOUBLE_EQ(out[0].end, c.end) << c.next_start;
    EXPECT_DOUBLE_EQ((*out[0].words)[0].end, c.end);
    EXPECT_DOUBLE_EQ(out[1].start, c.next_start);
  }
}

}  // namespace
