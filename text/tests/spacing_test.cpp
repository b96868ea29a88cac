/*
 * Covers spacing between CJK and Latin text at three levels: a plain string, a word list and whole
 * segments. The word-level tests also check where an added space is stored, since joining the
 * words must give the same spacing as the text.
 */
#include "text/spacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorle::text;
using quorle::Segment;
using quorle::WordTimestamp;

// Each word lasts one second and follows the one before. The 0.75 confidence is exact in binary,
// so it can be compared with plain equality.
std::vector<WordTimestamp> words_of(std::vector<const char*> texts) {
  std::vector<WordTimestamp> out;
  double t = 0;
  for (const char* s : texts) out.push_back({s, t, t + 1, 0.75f}), t += 1;
  return out;
}

TEST(CollapseSpacesBetweenCjk, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"中文 文本", "中文文本"},
      {"hello   world", "hello world"},
      {"用Excel写", "用 Excel 写"},
      {"版本2.0发布", "版本 2.0 发布"},
      {"( hello )", "(hello)"},
      {"你好 ，世界", "你好，世界"},
      {"50%的人", "50% 的人"},
      {"“Hi”", "“Hi”"},
      {"“你好”", "“你好”"},
      {"  前后空白  ", "前后空白"},
      {"한국어 text", "한국어 text"},
      {"한국어text", "한국어 text"},
      {"カタカナABC", "カタカナ ABC"},
      {"中文\u3000\u00a0English", "中文 English"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_spaces_between_cjk(c.in), c.out) << c.in;
}

TEST(FormatSpacesBetweenEnglishAndCjk, SpaceSitsAtTheEndOfTheEarlierWord) {
  // The space between 爱 and Excel is appended to 爱, so Excel starts clean and the word's
  // confidence is carried over.
  auto out = format_spaces_between_english_and_cjk(words_of({"我", "爱", "Excel"}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].word, "我");
  EXPECT_EQ(out[1].word, "爱 ");
  EXPECT_EQ(out[2].word, "Excel");
  EXPECT_EQ(out[1].confidence, 0.75f);
  EXPECT_EQ(join_word_texts(out), "我爱 Excel");

  // The two spaces where hello meets world shrink to one, held by the earlier word. The outer
  // leading space goes, and none is added before a full-width bracket.
  out = format_spaces_between_english_and_cjk(words_of({" hello ", " world", "（", "你"}));
  EXPECT_EQ(out[0].word, "hello ");
  EXPECT_EQ(out[1].word, "world");
  EXPECT_EQ(join_word_texts(out), "hello world（你");
}

TEST(FormatSegmentsSpacing, TextFromWordsOrItsOwn) {
  // The three segments cover words that hold text, a word list that is present but empty, and no
  // list. Only the first takes its text from the words, replacing "old"; the others format their
  // own text.
  std::vector<Segment> segs(3);
  segs[0].text = "old";
  segs[0].words = words_of({"用", "Excel", "写", " "});
  segs[1].text = "用Excel写";
  segs[1].words = std::vector<WordTimestamp>{};
  segs[2].text = " 中文 文本 ";
  segs[2].start = 2.5;
  auto out = format_segments_spacing(segs);
  EXPECT_EQ(out[0].text, "用 Excel 写");
  // The blank fourth word stays in the list although the text built from it has no trailing space.
  EXPECT_EQ(out[0].words->size(), 4u);
  EXPECT_EQ(out[1].text, "用 Excel 写");
  EXPECT_EQ(out[2].text, "中文文本");
  EXPECT_EQ(out[2].start, 2.5);
}

}  // namespace
