/*
 * Checks how a typed hot word becomes a stored item. Character readings come from the pinyin
 * table, build_hot_word_item joins them into pinyin and initials and tidies the aliases, and
 * add_hot_words_batch does this for a list while dropping blanks and repeats.
 */
#include <gtest/gtest.h>

#include "ai/hot_word_items.h"
#include "ai/pinyin.h"
#include "records/record.h"

namespace quorle::ai {
namespace {

TEST(Pinyin, FirstReadingInTableOrderAndNotation) {
  struct Case {
    char32_t c;
    const char* first;
  } cases[] = {
      {U'行', "hang2"},  // listed before xing2 although xing2 is the common one
      {U'中', "zhong1"}, {U'国', "guo2"},
      {U'女', "nv3"},    // ü as v
      {U'的', "de5"},    // neutral tone
      {U'银', "yin2"},
  };
  for (const Case& k : cases) {
    auto r = first_pinyin(k.c);
    ASSERT_TRUE(r.has_value()) << k.first;
    EXPECT_EQ(*r, k.first);
  }
  EXPECT_FALSE(first_pinyin(U'A').has_value());
  EXPECT_FALSE(first_pinyin(U'3').has_value());
  auto all = pinyin_readings(U'行');
  ASSERT_GE(all.size(), 4u);
  // Readings are sorted as text, so the first one is the alphabetically lowest and not the most
  // common.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), "hang2");
}

// Latin letters become one syllable each and count as initials, which is why 模型GPT gives mxgpt. A
// word without Chinese characters, such as OpenAI, gets neither pinyin nor initials.
TEST(HotWordItems, BuildsWordPinyinInitialsAndAliases) {
  struct Case {
    std::string word;
    std::vector<std::string> aliases;
    HotWordItem want;
  } cases[] = {
      {" 银行 ", {" A ", "A", "", "B"}, {"银行", "yin2 hang2", "yh", {"A", "B"}}},
      {"模型GPT", {}, {"模型GPT", "mo2 xing2 G P T", "mxgpt", {}}},
      {"女的", {}, {"女的", "nv3 de5", "nd", {}}},
      {"OpenAI", {"  "}, {"OpenAI", "", "", {}}},
      {"中 国", {}, {"中 国", "zhong1 guo2", "zg", {}}},   // inner blank: no syllable, no initial
      {"中国3", {}, {"中国3", "zhong1 guo2 3", "zg", {}}},  // digit kept as syllable only
      {"\u3000中国\t", {}, {"中国", "zhong1 guo2", "zg", {}}},
  };
  for (const Case& k : cases) EXPECT_EQ(build_hot_word_item(k.word, k.aliases), k.want) << k.word;
}

TEST(HotWordItems, JsonKeysInDeclarationOrder) {
  // Compared as text because parsed JSON would not reveal a change in key order.
  EXPECT_EQ(records::to_text(build_hot_word_item(" 银行 ", {" A ", "A", "", "B"})),
            R"({"word":"银行","pinyin":"yin2 hang2","first_letters":"yh","aliases":["A","B"]})");
}

TEST(HotWordItems, BatchKeepsFirstOfEachTrimmedWord) {
  // The second 中国 equals the first only after trimming. Its alias y is dropped with it and not
  // merged into the first item.
  auto items = add_hot_words_batch({{"中国", {"x"}}, {" 中国 ", {"y"}}, {"", {"z"}}, {"OpenAI", {}}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (HotWordItem{"中国", "zhong1 guo2", "zg", {"x"}}));
  EXPECT_EQ(items[1].word, "OpenAI");
}

}  // namespace
}  // namespace quorle::ai
