/*
 * Checks the text-to-units pipeline with tables of literal input and expected output, so each row
 * fixes one rule of clause splitting, character filtering or numeral conversion. The later tests
 * chain the helpers as the alignment does: words are normalised, filtered, then cut into units,
 * and the results must stay index for index with the words or segments they came from. No state is
 * shared between tests.
 */
#include "alignment/units.h"

#include <gtest/gtest.h>

namespace quorle::alignment {
namespace {

// The rows fill `want` in the order text, compact, units, raw units, with compact left empty.
struct SentenceCase {
  const char* manuscript;
  std::vector<ManuscriptSentence> want;  // compact checked separately
};

TEST(ManuscriptSentences, ClausesUnitsAndRawUnits) {
  // A full stop ends a clause even inside a number, so 3.5元 becomes "价格是3" and "5元". The units are
  // cut from the clause with its terminator, hence "3.", while the raw units come from the shown
  // text without it, hence "3". In "好。。。" the two extra stops form empty clauses, which are
  // dropped.
  const SentenceCase cases[] = {
      {"我们有三个苹果，价格是3.5元。",
       {{"我们有三个苹果", "", {"我", "们", "有", "3", "个", "苹", "果"}, {"我", "们", "有", "三", "个", "苹", "果"}},
        {"价格是3", "", {"价", "格", "是", "3."}, {"价", "格", "是", "3"}},
        {"5元", "", {"5", "元"}, {"5", "元"}}}},
      {"Hello, world.", {{"Hello", "", {"Hello"}, {"Hello"}}, {"world", "", {" ", "world", "."}, {"world"}}}},
      {"好。。。", {{"好", "", {"好"}, {"好"}}}},
      {"，。！ \n\t", {}},
      {"", {}},
      {"开头。结尾", {{"开头", "", {"开", "头"}, {"开", "头"}}, {"结尾", "", {"结", "尾"}, {"结", "尾"}}}},
      {"甲乙\r\n丙丁", {{"甲乙", "", {"甲", "乙"}, {"甲", "乙"}}, {"丙丁", "", {"丙", "丁"}, {"丙", "丁"}}}},
      // 行 is a measure word: the units see the digit, the raw units the text.
      {"一行", {{"一行", "", {"1", "行"}, {"一", "行"}}}},
      // A clause of a lone "." keeps it as a unit but has no raw units.
      {"→.", {{"→", "", {"."}, {}}}},
      {"apples.", {{"apples", "", {"apples", "."}, {"apples"}}}},
  };
  for (const auto& c : cases) {
    auto got = split_manuscript_sentences(c.manuscript);
    for (auto& s : got) {
      EXPECT_FALSE(s.compact.empty()) << c.manuscript;
      // Cleared after the non-empty check so that whole-struct equality compares only the other
      // fields.
      s.compact.clear();
    }
    EXPECT_EQ(got, c.want) << c.manuscript;
  }
}

TEST(ManuscriptSentences, CompactIsConvertedMatchCharacters) {
  auto s = split_manuscript_sentences("我有三个 apple-pie！");
  ASSERT_EQ(s.size(), 1u);
  // Compact loses the space and the hyphen, while the units below keep both as separate entries.
  EXPECT_EQ(s[0].compact, "我有3个applepie");
  EXPECT_EQ(s[0].units, (Units{"我", "有", "3", "个", " ", "apple", "-", "pie"}));
}

TEST(MatchUnits, SplittingAndFilters) {
  const struct {
    const char* text;
    Units want;
  } cases[] = {
      {"iPhone 15 Pro", {"iPhone", " ", "15", " ", "Pro"}},
      {"50%", {"50%"}},
      {"中文abc123", {"中", "文", "abc", "123"}},
      {"abc123def", {"abc", "123", "def"}},
      {"Привет", {"П", "р", "и", "в", "е", "т"}},
      {"café", {"caf", "é"}},
      {"カタカナー々", {"カ", "タ", "カ", "ナ", "ー", "々"}},
      {"a-b 3.5%!?", {"a", "-", "b", " ", "3.5%"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_match_units(keep_match_chars_and_spaces(c.text)), c.want) << c.text;
  EXPECT_EQ(keep_match_chars(" Hi, 世界-5%.「」"), "Hi世界5%.");
  EXPECT_EQ(keep_match_chars_and_spaces(" Hi, 世界-5%.「」"), " Hi 世界-5%.");
}

TEST(ChineseNumerals, EachDigitWithItsMultiplier) {
  // There is no place-value sum: 一百二十三 is read as 一百 and then 二十三, giving "100" and "23" joined as
  // "10023". A digit with no multiplier, 点 or measure word after it stays as written, as in 还有三.
  const std::pair<const char*, const char*> cases[] = {
      {"三万", "30000"},     {"五千", "5000"},        {"八百", "800"},        {"二十五", "25"},
      {"二十", "20"},        {"十五", "15"},          {"十", "10"},           {"第十", "第10"},
      {"十一月", "11月"},    {"三点五", "3.5"},       {"三点", "3点"},        {"零点五", "0.5"},
      {"三个", "3个"},       {"第三章", "第3章"},     {"一百二十三", "10023"}, {"三千五百", "3000500"},
      {"两个", "两个"},      {"一起", "一起"},        {"一二三", "一二三"},   {"百分之", "百分之"},
      {"壹佰", "100"},       {"三", "三"},            {"还有三", "还有三"},   {"2十", "2十"},
      {"三十", "30"},        {"三十十", "3010"},      {"②十", "②十"},        {"拾贰", "12"},
      {"统一", "统一"},      {"九萬", "90000"},       {"七页", "7页"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(convert_chinese_numerals(in), want) << in;
}

TEST(ChineseNumerals, WordRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"三", "3"}, {"十五", "15"}, {"一起", "一起"}, {"三三", "三三"}, {"贰", "2"}, {"两", "两"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_numerals_for_matching(in), want) << in;

  std::vector<WordTimestamp> words{{"，", 0, 1, {}}, {" Hello", 1, 2, {}}, {"三", 2, 3, {}}};
  auto compact = compact_word_texts(words);
  // Punctuation becomes an empty string instead of being removed, so entry i still belongs to word
  // i.
  EXPECT_EQ(compact, (std::vector<std::string>{"", "Hello", "3"}));
  EXPECT_EQ(units_of_texts(compact), (std::vector<Units>{{}, {"Hello"}, {"3"}}));
}

TEST(TranscriptWords, OffsetsSkipSegmentsWithoutWords) {
  std::vector<Segment> segments(4);
  segments[0].words = std::vector<WordTimestamp>{{"你", 0, 1, {}}, {"好", 1, 2, {}}};
  segments[1].words = std::vector<WordTimestamp>{};  // empty
  segments[2].text = "无词";                          // absent
  segments[3].words = std::vector<WordTimestamp>{{"三", 3, 4, {}}};
  segments[3].text = "三 个";
  auto t = collect_transcript_words(segments);
  EXPECT_EQ(t.words.size(), 3u);
  // Segments 1 and 2 have no words, so both record the running count 2, which is also where
  // segment 3 starts.
  EXPECT_EQ(t.segment_word_offsets, (std::vector<std::size_t>{0, 2, 2, 2}));
  EXPECT_EQ(t.word_units, (std::vector<Units>{{"你"}, {"好"}, {"3"}}));
  // The segment text "三 个" keeps its 三 because a space, not the measure word, follows it; the
  // single word "三" above does become "3".
  EXPECT_EQ(units_of_segment_texts(segments), (std::vector<Units>{{}, {}, {"无", "词"}, {"三", " ", "个"}}));
}

}  // namespace
}  // namespace quorle::alignment
