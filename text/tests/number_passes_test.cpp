/*
 * Checks the passes that turn Chinese numerals into digits, first on plain text and then on timed
 * words. A number or date may be spread over several words, so the word passes join neighbours
 * before converting; the joined word spans from the first start to the last end and loses its
 * confidence. The segment pass at the end applies this to both text and words, and the two have to
 * agree on the figures.
 */
#include "text/number_passes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorle::text;
using quorle::Segment;
using quorle::WordTimestamp;

struct Case {
  const char* in;
  const char* out;
};

// The default confidence lets a test tell an untouched word, still 0.5, from a merged one, which
// has none.
WordTimestamp w(const char* text, double start, double end, std::optional<float> confidence = 0.5f) {
  return {text, start, end, confidence};
}

std::vector<std::string> texts(const std::vector<WordTimestamp>& words) {
  std::vector<std::string> out;
  for (const auto& x : words) out.push_back(x.word);
  return out;
}

TEST(ConvertDigitRuns, Table) {
  // Digits are replaced one for one and 万 is kept, so "一零零万" gives "100万". 两 is not replaced,
  // hence "两3个". A bare "五" and the compound "十二" come back as they were.
  const Case cases[] = {
      {"一零零万", "100万"}, {"二〇二四年", "2024年"}, {"两三个", "两3个"}, {"五", "五"}, {"十二", "十二"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_digit_runs(c.in), c.out) << c.in;
}

TEST(ConvertChineseDates, Table) {
  // A date needs at least two neighbouring parts, so "三月" alone stays, and so does "二十年前". A day
  // without 日 or 号 is left out of the date, as in "3 月五". Spaces are put inside the date but not
  // around it, which gives "从3 月".
  const Case cases[] = {
      {"二零二四年三月五日", "2024 年 3 月 5 日"},
      {"2024年3月5日", "2024 年 3 月 5 日"},
      {"十二月二十五号", "12 月 25 号"},
      {"二零二四年三月", "2024 年 3 月"},
      {"二零二四年三月五", "2024 年 3 月五"},
      {"二 零 二 四 年 三 月", "2024 年 3 月"},
      {"三月", "三月"},
      {"二十年前", "二十年前"},
      {"从三月五号到四月一号", "从3 月 5 号到4 月 1 号"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_chinese_dates(c.in), c.out) << c.in;
}

TEST(MergeDateWords, JoinsTheWordsOfOneDate) {
  auto out =
      merge_date_words({w("今天", 0, 1), w("二零二四年", 1, 2), w("三月", 2, 3), w("五日", 3, 4), w("好", 4, 5)});
  ASSERT_EQ(texts(out), (std::vector<std::string>{"今天", "2024 年 3 月 5 日", "好"}));
  EXPECT_EQ(out[1], (WordTimestamp{"2024 年 3 月 5 日", 1, 4, std::nullopt}));
  EXPECT_EQ(out[0].confidence, 0.5f);

  // A single word that is only respaced still counts as rewritten and loses its confidence.
  out = merge_date_words({w("2024年3月", 0, 1)});
  EXPECT_EQ(out, (std::vector<WordTimestamp>{{"2024 年 3 月", 0, 1, std::nullopt}}));

  // Eleven words are more than one window holds.
  std::vector<WordTimestamp> eleven = {w("二", 0, 1), w("零", 1, 2), w("二", 2, 3), w("四", 3, 4), w("年", 4, 5),
                                       w("三", 5, 6), w("月", 6, 7), w("五", 7, 8), w("日", 8, 9)};
  // With 一九 in front, the joined text would begin "一九二零二四年", and a year could be read from its
  // first four digits. The check below rules out that one reading and does not fix what the words
  // become.
  eleven.insert(eleven.begin(), {w("一", 0, 0), w("九", 0, 0)});
  out = merge_date_words(eleven);
  EXPECT_NE(texts(out).front(), "1920 年 3 月 5 日");
}

TEST(MergeNumberWords, WhatJoins) {
  // A Chinese numeral takes a following digit, unit letter, percent sign or 点 part, but two plain
  // numerals such as "二" and "十" are not joined here. A blank word in between blocks the join. The
  // joined word loses its outer space and keeps the inner one, so " 点 五" gives "三点 五".
  const struct {
    std::vector<const char*> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"三", "5"}, {"三5"}},           {{"三", "点五"}, {"三点五"}},
      {{"三", "点"}, {"三点"}},         {{"三", " 点 五"}, {"三点 五"}},
      {{"五十", "%"}, {"五十%"}},       {{"三", "G"}, {"三G"}},
      {{"三5", "G"}, {"三5G"}},         {{"3", "%"}, {"3", "%"}},
      {{"二", "十"}, {"二", "十"}},     {{"三", " ", "5"}, {"三", " ", "5"}},
      {{"三", "点个"}, {"三", "点个"}},
      // a multiplier word belongs to the number in digits before it
      {{"5", "千米"}, {"5千米"}},      {{"5", " 万"}, {"5万"}},
      {{"5", "三"}, {"5", "三"}},
  };
  for (const auto& c : cases) {
    std::vector<WordTimestamp> in;
    double t = 0;
    // The comma operator keeps both steps in the loop body, so each word starts where the one
    // before it ends.
    for (const char* s : c.in) in.push_back(w(s, t, t + 1)), t += 1;
    EXPECT_EQ(texts(merge_number_words(in)), c.out) << c.in[0] << "|" << c.in[1];
  }
  auto out = merge_number_words({w("三", 0, 1), w("5", 1, 2), w("个", 2, 3)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (WordTimestamp{"三5", 0, 2, std::nullopt}));
  EXPECT_EQ(out[1], w("个", 2, 3));
}

TEST(NormalizeWordNumbers, RunsAndLoneWords) {
  // Unlike the merge pass, this one joins a run of plain numerals: 二, 十, 五 are read as 2 × 10 + 5.
  auto out = normalize_word_numbers({w("二", 0, 1), w("十", 1, 2), w("五", 2, 3)});
  EXPECT_EQ(out, (std::vector<WordTimestamp>{{"25", 0, 3, std::nullopt}}));

  // The following word matters: "十" becomes 10 before "个" but stays before "分". "万一" is written
  // with numerals yet means "in case", so it must stay.
  const struct {
    std::vector<const char*> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"十", "分"}, {"十", "分"}}, {{"十", "个"}, {"10", "个"}},         {{"一", "个"}, {"一", "个"}},
      {{"A", "一"}, {"A", "一"}},  // the lone word is converted without its neighbours, and stays
      {{"两", "G"}, {"两", "G"}},   {{"十二点五", "米"}, {"12.5", "米"}}, {{"万一", "下雨"}, {"万一", "下雨"}},
  };
  for (const auto& c : cases) {
    std::vector<WordTimestamp> in;
    double t = 0;
    for (const char* s : c.in) in.push_back(w(s, t, t + 1)), t += 1;
    EXPECT_EQ(texts(normalize_word_numbers(in)), c.out) << c.in[0] << "|" << c.in[1];
  }
}

TEST(IsNumericToken, Table) {
  EXPECT_TRUE(is_numeric_token(" 十二 "));
  EXPECT_TRUE(is_numeric_token("3点5"));
  // Outer spaces are ignored, as " 十二 " shows, but a space inside breaks the token.
  EXPECT_FALSE(is_numeric_token("十 二"));
  EXPECT_FALSE(is_numeric_token("  "));
  EXPECT_FALSE(is_numeric_token("３"));  // full-width digits are not counted
}

TEST(NormalizeNumbersInSegments, TextAndWords) {
  // The text spells 一百万 while the word list already has "100万"; both must end up with the same
  // figure.
  Segment s;
  s.text = "二零二四年三月五日有一百万人";
  s.words = std::vector<WordTimestamp>{w("二零二四年", 0, 1), w("三月", 1, 2),  w("五日", 2, 3),
                                       w("有", 3, 4),         w("100万", 4, 5), w("人", 5, 6)};
  auto out = normalize_numbers_in_segments(s);
  EXPECT_EQ(out.text, "2024 年 3 月 5 日有100万人");
  EXPECT_EQ(texts(*out.words), (std::vector<std::string>{"2024 年 3 月 5 日", "有", "100万", "人"}));

  // Nothing numeral anywhere: untouched, word list included.
  Segment plain{std::nullopt, 0, 1, "你好世界", std::vector<WordTimestamp>{w(" 你好 ", 0, 1)}};
  // The padded word would reveal trimming, so equality shows that the words were not rewritten at
  // all.
  EXPECT_EQ(normalize_numbers_in_segments(plain), plain);

  // Only a word qualifies: the text is left alone, the words are converted.
  Segment by_word{std::nullopt, 0, 2, "x", std::vector<WordTimestamp>{w("二", 0, 1), w("十", 1, 2)}};
  out = normalize_numbers_in_segments(by_word);
  EXPECT_EQ(out.text, "x");
  EXPECT_EQ(texts(*out.words), (std::vector<std::string>{"20"}));
}

}  // namespace
