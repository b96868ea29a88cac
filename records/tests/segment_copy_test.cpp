/*
 * Checks that copying segments into result segments keeps order, times, text and words, and drops
 * only the speaker.
 */
#include "records/segment_copy.h"

#include <gtest/gtest.h>

namespace {

using namespace quorle;

TEST(CliSegmentCopy, KeepsEverySegmentInOrder) {
  std::vector<WordTimestamp> words{{"你", 1.0, 1.5, 0.9f}, {"好", 1.5, 2.0, std::nullopt}};
  std::vector<Segment> in{
      {"spk1", 1.0, 2.0, " 你好 ", words},
      {std::nullopt, 1.0, 2.0, "", std::nullopt},
      {std::nullopt, 1.0, 2.0, "again", std::vector<WordTimestamp>{}},
  };
  // Compared again after the call, to show that the input is left unchanged.
  const auto before = in;
  auto out = cli_segment_copy(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (ResultSegment{1.0, 2.0, " 你好 ", words}));
  EXPECT_EQ(out[1], (ResultSegment{1.0, 2.0, "", std::nullopt}));  // no list stays no list
  EXPECT_EQ(out[2], (ResultSegment{1.0, 2.0, "again", std::vector<WordTimestamp>{}}));
  EXPECT_EQ(in, before);
  // Empty input gives an empty list, not an error.
  EXPECT_TRUE(cli_segment_copy({}).empty());
}

}  // namespace
