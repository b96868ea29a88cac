#include <gtest/gtest.h>

#include <string>

#include "text/chinese_numerals.h"
#include "text/dates.h"
#include "text/number_passes.h"
#include "text/units.h"

namespace {

using namespace quorle::text;

struct Case {
  const char* in;
  const char* out;
};

TEST(NormalizeDates, Table) {
  const Case cases[] = {
      {"二零二四年三月五日", "2024 年 3 月 5 日"},
      {"2024年3月5日", "2024 年 3 月 5 日"},
      {"三月五号", "3 月 5 号"},
      {"3月", "3月"},
      {"二十年前", "20年前"},
      {"他在二零二四年三月五日买了十个", "他在2024 年 3 月 5 日买了10个"},
      // nine year digits: the date starts at the digits that fit
      {"123456789年3月5日", "123456789 年 3 月 5 日"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dates(c.in), c.out) << c.in;
  for (const char* s : {"十个人", "三点五", "一万零五"}) {
    EXPECT_EQ(normalize_dates(s), convert_chinese_numbers(convert_chinese_dates(s))) << s;
  }
}

TEST(NormalizeDates, ElevenDatesKeepTheirPlaces) {
  std::string in, want;
  for (int i = 1; i <= 11; ++i) {
    in += std::to_string(i) + "月" + std::to_string(i + 10) + "日十个,";
    want += std::to_string(i) + " 月 " + std::to_string(i + 10) + " 日10个,";
  }
  EXPECT_EQ(normalize_dates(in), want);
}

TEST(NormalizeDates, LiteralTokenTextIsNotADate) {
  EXPECT_EQ(normalize_dates("__DATE_TOKEN_5__ 三月五日"), "__DATE_TOKEN_5__ 3 月 5 日");
}

TEST(NormalizeUnits, Table) {
  const Case cases[] = {
      {"5米", "5m"},
      {"5 米", "5 m"},
      {"5   米", "5 m"},
      {"5\u3000米", "5 m"},
      {"2.5公里", "2.5km"},
      {"30度", "30°"},
      {"30摄氏度", "30°C"},
      {"100瓦特", "100W"},
      {"100W", "100W"},
      {"3秒", "3秒"},
      {"3 秒", "3 秒"},
      {"三十米", "30m"},
      {"十五公斤", "15kg"},
      {"三米", "3m"},
      {"一五米", "15m"},
      {"万米", "10000m"},
      {"五千米", "5000m"},
      {"三万五千米", "35000m"},
      {"米", "米"},
      {"米饭", "米饭"},
      {"百千米", "百千米"},
      {"１２米", "１２m"},
      {"60fps和24帧", "60fps和24frame"},
      // a numeral run right after a number belongs to that number
      {"5千米", "5km"},
      {"3千克", "3kg"},
      {"2千赫", "2kHz"},
      {"2 万米", "2 万米"},
      {"5 千米", "5 km"},
      {"一百零五米", "一百零五米"},
      {"三点五米", "三点五米"},
      // 三万五 and 一百二 are 35000 and 120
      {"三万五米", "35000m"},
      {"一百二米", "120m"},
      // a catty stays as spoken
      {"3斤", "3斤"},
      {"三斤", "三斤"},
      {"3 斤", "3 斤"},
      // area and volume: the unit symbol carries the power
      {"5平方米", "5m²"},
      {"五平方公里", "5km²"},
      {"5 平方厘米", "5 cm²"},
      {"2立方米", "2m³"},
      {"100平方的房子", "100平方的房子"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_units(c.in), c.out) << c.in;
}

// A transcript text through the number passes and then the units, as the
// Chinese path runs them: a space between a number and its unit words gives
// what no space gives.
TEST(NumberAndUnit, SpacedAsUnspaced) {
  const Case cases[] = {
      {"跑了5千米", "跑了5000m"},
      {"跑了5 千米", "跑了5000m"},
      {"跑了五千米", "跑了5000m"},
      {"5 公里", "5 km"},
      {"5公里", "5km"},
      {"5 平方米", "5 m²"},
      {"5平方米", "5m²"},
      {"3千克", "3000g"},
      {"3 千克", "3000g"},
      {"2万米", "2万米"},
      {"2 万米", "2万米"},
      {"5 米", "5 m"},
      {"三十米", "30m"},
      {"一百零五米", "105m"},
  };
  for (const auto& c : cases) {
    quorle::Segment s;
    s.text = c.in;
    EXPECT_EQ(normalize_units(normalize_numbers_in_segments(std::move(s)).text), c.out) << c.in;
  }
  // the words of such a text: the unit word does not become a second number
  quorle::Segment s{std::nullopt, 0, 3, "跑了5千米",
                    std::vector<quorle::WordTimestamp>{{"跑了", 0, 1, 0.9f}, {"5", 1, 2, 0.9f}, {"千米", 2, 3, 0.9f}}};
  const auto out = normalize_numbers_in_segments(std::move(s));
  std::vector<std::string> words;
  for (const auto& w : *out.words) words.push_back(normalize_units(w.word));
  EXPECT_EQ(words, (std::vector<std::string>{"跑了", "5000m"}));
}

TEST(UnitTable, SymbolsAndUnknownWords) {
  EXPECT_EQ(unit_table("瓦特"), "W");
  EXPECT_EQ(unit_table("欧姆"), "Ω");
  EXPECT_EQ(unit_table("秒"), "秒");
  EXPECT_EQ(unit_table("桶"), "桶");
}

}  // namespace
