#include "text/overlap_repair.h"

#include <gtest/gtest.h>

namespace {

using namespace quorle::text;
using quorle::FrontendSegment;
using quorle::FrontendWord;
using quorle::Segment;
using quorle::SubtitleSegment4;
using quorle::WordLevel4;
using quorle::WordTimestamp;

FrontendSegment page(const char* id, double start, double end, std::vector<FrontendWord> words = {}) {
  return {std::string(id), id, start, end, std::move(words)};
}

TEST(FixAbnormalOverlap, SortsCutsAndZeroesReversedSegments) {
  EXPECT_TRUE(fix_abnormal_overlap({}).empty());
  auto out = fix_abnormal_overlap({page("C", 5.0, 4.0), page("A", 1.0, 3.0, {{"w", std::nullopt, 2.8, 3.0, {}}}),
                                   page("B", 2.5, 4.5), page("A2", 1.0, 1.2)});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[0].id, "A");  // equal starts keep their order
  EXPECT_EQ(*out[1].id, "A2");
  EXPECT_EQ(out[0].end, 1.0);  // cut at the start of the next
  EXPECT_EQ(out[0].words[0].end, 1.0);
  EXPECT_EQ(*out[2].id, "B");
  EXPECT_EQ(out[2].end, 5.0);  // the reversed segment after it pulls its end
  EXPECT_EQ(out[3].start, 5.0);
  EXPECT_EQ(out[3].end, 5.0);
}

TEST(AdjustTimestampByVad, OverlapsAndTinyGaps) {
  auto seg = [](double s, double e) { return Segment{std::nullopt, s, e, "x", std::vector<WordTimestamp>{{"x", s, e, {}}}}; };
  auto out = adjust_timestamp_by_vad({seg(3.0, 4.0), seg(0.0, 1.0), seg(1.1, 2.0), seg(2.0, 2.5), seg(3.0, 3.5)});
  EXPECT_DOUBLE_EQ(out[0].end, 1.1);  // a 0.1 s gap closed
  EXPECT_DOUBLE_EQ((*out[0].words)[0].end, 1.1);
  EXPECT_DOUBLE_EQ(out[1].end, 2.0);  // no gap
  EXPECT_DOUBLE_EQ(out[2].end, 2.5);  // a 0.5 s gap stays
  EXPECT_DOUBLE_EQ(out[3].end, 3.0);  // same start as the next: zero length
  EXPECT_DOUBLE_EQ((*out[3].words)[0].end, 3.0);
  EXPECT_DOUBLE_EQ(out[4].end, 3.5);
  const std::vector<Segment> one = {seg(2, 1)};
  EXPECT_EQ(adjust_timestamp_by_vad(one), one);
}

}  // namespace
