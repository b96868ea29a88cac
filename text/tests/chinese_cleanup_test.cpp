/*
 * Checks by tables which language names count as Chinese, how a Chinese transcript text is
 * cleaned, and which characters count as punctuation or space.
 */
#include "text/chinese_cleanup.h"

#include <gtest/gtest.h>

namespace {

using namespace quorle::text;

TEST(IsChineseLanguage, Table) {
  for (const char* yes : {"zh", "cn", "auto", "中文", "chinese", " ZH-cn ", "Chinese", "zh-", "CN-TW", "\u3000zh\t"}) {
    EXPECT_TRUE(is_chinese_language(yes)) << yes;
  }
  // Only a hyphen opens a region part, so 'zh_cn' is refused, and 'chinese' takes no suffix.
  for (const char* no : {"z", "zh_cn", "en", "", "zhx", "chinese-simplified"})
    EXPECT_FALSE(is_chinese_language(no)) << no;
}

// Spaced capitals close up, but lower-case letters stay apart. In '第一，' the numeral becomes a
// digit and the comma goes, giving '第1', while '第一章' is kept.
TEST(CleanChineseTranscriptText, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"A I 技术", "AI 技术"},
      {"A B C", "ABC"},
      {"AB CD", "ABCD"},
      {"A 技术", "A 技术"},
      {"ASR 模型", "ASR 模型"},
      {"a b c", "a b c"},
      {"用 A\u3000I 做", "用 AI 做"},
      {"好。”", "好。"},
      {"一，二，三", "123"},
      {"第一，", "第1"},
      {"第一章", "第一章"},
      {"十一", "十一"},
      {"两", "2"},
      {"他说两 个", "他说两 个"},
      {"3，5", "35"},
      {"3，", "3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chinese_transcript_text(c.in, "zh"), c.out) << c.in;
  // The input holds spaced capitals and a numeral before a comma, both of which 'zh' would change,
  // so it shows that another language is left alone.
  EXPECT_EQ(clean_chinese_transcript_text("A I 一，", "en"), "A I 一，");
}

TEST(IsPunctuationOrSpace, Classes) {
  for (char32_t c : {U' ', U'\u3000', U'!', U'@', U'`', U'~', U'，', U'…', U'。', U'】'}) {
    EXPECT_TRUE(is_punctuation_or_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'0', U'中', U'·', U'「'})
    EXPECT_FALSE(is_punctuation_or_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
