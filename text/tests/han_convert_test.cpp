/*
 * Checks conversion between simplified and traditional Chinese at several levels: a direction
 * name, one text with its reply, a JSON list of subtitle segments and the bare converter. Replies
 * are compared as whole serialized JSON, so key order, number format and nulls are part of what is
 * fixed here. Failures come back as an error string inside the result, which is why the tests look
 * at the result before using its value.
 */
#include "text/han_convert.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace quorle::text;
namespace records = quorle::records;

TEST(HanDirection, CaseInsensitiveNotTrimmed) {
  EXPECT_EQ(parse_han_direction("S2T"), HanDirection::SimplifiedToTraditional);
  EXPECT_EQ(parse_han_direction("Traditional_To_Simplified"), HanDirection::TraditionalToSimplified);
  for (const char* bad : {" s2t", "s2tw", ""}) EXPECT_FALSE(parse_han_direction(bad)) << bad;
}

TEST(ConvertHanText, RepliesWithByteLengths) {
  auto r = convert_han_text("汉字", "s2t");
  ASSERT_TRUE(r);
  // Lengths are UTF-8 bytes, not characters: two characters of three bytes each give 6.
  EXPECT_EQ(records::to_text(*r), R"({"text":"漢字","original_len":6,"converted_len":6})");
  r = convert_han_text("漢字", "t2s");
  EXPECT_EQ(r->text, "汉字");
  r = convert_han_text("", "s2t");
  EXPECT_EQ(records::to_text(*r), R"({"text":"","original_len":0,"converted_len":0})");
  r = convert_han_text("汉字", "s2tw");
  EXPECT_EQ(r.error(), "未知的转换方向: s2tw, 请使用 's2t' 或 't2s'");
}

TEST(ConvertSubtitleSegments, WordsTakeTheirFirstPresentText) {
  // An entry may be an object, whose unknown keys are dropped, or an array read by position as id,
  // text, start, end. A word with only "word" fills both output fields, an empty "text" counts as
  // present and stays empty, and a word with neither gives null twice.
  const char* in =
      R"([{"id":7,"text":"汉字","start":1,"end":2.5,"extra":1,"words":[)"
      R"({"word":"汉","start":1,"end":2},{"text":"","word":"字","start":2,"end":2.5},{"start":2.5,"end":2.5}]},)"
      R"([8,"",3,4]])";
  auto r = convert_subtitle_segments(in, "s2t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(records::to_text(*r),
            R"({"segments":[{"id":7,"text":"漢字","start":1.0,"end":2.5,"words":[)"
            R"({"text":"漢","word":"漢","start":1.0,"end":2.0},{"text":"","word":"字","start":2.0,"end":2.5},)"
            R"({"text":null,"word":null,"start":2.5,"end":2.5}]},{"id":8,"text":"","start":3.0,"end":4.0,"words":[]}],)"
            R"("original_count":2,"converted_count":2})");
  EXPECT_EQ(records::to_text(*convert_subtitle_segments("[]", "t2s")),
            R"({"segments":[],"original_count":0,"converted_count":0})");
  // The direction is judged before the list is read.
  EXPECT_EQ(convert_subtitle_segments("not json", "x").error(), "未知的转换方向: x, 请使用 's2t' 或 't2s'");
  // One bad entry, here a negative id, fails the whole call.
  auto bad = convert_subtitle_segments(R"([{"id":-1,"text":"a","start":0,"end":1}])", "s2t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("解析字幕失败: ")) << bad.error();
}

TEST(ConvertTextScript, ConcurrentFirstUsersShareOneConverter) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed; i is
  // copied because the loop changes it.
  for (std::size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] { out[i] = convert_text_script("发展", HanDirection::SimplifiedToTraditional); });
  for (auto& t : threads) t.join();
  for (const auto& s : out) EXPECT_EQ(s, "發展");
}

}  // namespace
