/*
 * Checks by tables how spaces are put between Latin words or numbers and CJK text, in single texts
 * and across the words of a segment, and which strings count as a number with a unit.
 */
#include "text/alnum_spacing.h"

#include <gtest/gtest.h>

#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::text::testing::segment_of;
using quorle::text::testing::texts_of;

TEST(IsNumberWithUnit, DigitsThenALetter) {
  for (const char* yes : {"5G", "4K", "2x", "3.5mm", ".5L", "10km/h", "3 .5 mm"}) EXPECT_TRUE(is_number_with_unit(yes)) << yes;
  for (const char* no : {"100", "3.14", "5.G", "G5", "50%", ""}) EXPECT_FALSE(is_number_with_unit(no)) << no;
}

// A number with a unit letter stays closed up, as '5G' does, while 'G5' and '50%' get their
// spaces; a '%' without a digit gets none.
TEST(SpaceAlnumAndCjk, Texts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"用iPhone拍照", "用 iPhone 拍照"}, {"共100个", "共 100 个"}, {"增长50%了", "增长 50% 了"},
               {"我有5G网络", "我有5G网络"},        {"3.5mm接口", "3.5mm接口"}, {"4K视频", "4K视频"},
               {"G5芯片", "G5 芯片"},               {"AI 模型", "AI 模型"},     {"AI，模型", "AI，模型"},
               {"한국어test", "한국어 test"},       {"%好", "%好"},             {"好%", "好%"},
               {"增长50％了", "增长 50％ 了"}};
  for (const auto& c : cases) EXPECT_EQ(space_alnum_and_cjk(c.in), c.out) << c.in;
}

TEST(SpaceAlnumAndCjk, WordsAgreeWithText) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {{{"我们", "AI", "模型"}, {"我们 ", "AI ", "模型"}},
               {{"5G", "网络"}, {"5G", "网络"}},
               {{"我们 ", "AI"}, {"我们 ", "AI"}},
               {{"用iPhone"}, {"用 iPhone"}}};
  for (const auto& c : cases) {
    // The segment text is the same in each case while the words differ, so it must be spaced by
    // itself and not rebuilt from the words.
    auto seg = segment_of(c.in, "用iPhone");
    auto out = space_alnum_and_cjk_in_segments({seg});
    EXPECT_EQ(texts_of(*out[0].words), c.out) << c.in[0];
    EXPECT_EQ(out[0].text, "用 iPhone");
    EXPECT_EQ(out[0].start, seg.start);
    EXPECT_EQ(out[0].end, seg.end);
  }
}

}  // namespace
