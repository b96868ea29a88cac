#include "text/chinese_numerals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quorle::text;

struct Case {
  const char* in;
  const char* out;
};

TEST(ConvertChineseNumbers, Table) {
  const Case cases[] = {
      // nothing to do
      {"今天天气很好", "今天天气很好"},
      {"2024年", "2024年"},
      {"", ""},
      // counting words and idioms stay, lone digits touching a letter go
      {"一个人", "一个人"},
      {"第一", "第一"},
      {"两个", "两个"},
      {"三D打印", "3D打印"},
      {"A一", "A1"},
      {"十分好", "十分好"},
      {"十全十美", "十全10美"},
      {"十个", "10个"},
      {"百般", "百般"},
      {"百岁", "百岁"},
      {"百分之五十", "百分之50"},
      {"百分之", "百分之"},
      {"万一下雨", "万一下雨"},
      {"他參加", "他參加"},
      {"參加", "3加"},
      // values
      {"一万一", "1.1万"},
      {"十二", "12"},
      {"一百零五", "105"},
      {"两千", "2000"},
      {"三万五千", "3.5万"},
      {"三万五", "3.5万"},
      {"一亿二千万", "1.2亿"},
      {"二零二四", "2024"},
      {"七八个", "78个"},
      // a value the one-decimal 万 form cannot hold is written in full
      {"一万零五", "10005"},
      {"一万二千三百四十五", "12345"},
      // 零下 means below zero and keeps its 零
      {"零下五度", "零下五度"},
      {"零下十度", "零下10度"},
      {"零", "0"},
      // points
      {"三点十五分", "3.15分"},
      {"一点二点三", "1.2.3"},
      {"点五", "0.5"},
      {"十二点五", "12.5"},
      {"三 点 一四", "3.14"},
      {"一百点零五", "100.05"},
      {"零点五", "0.5"},
      {"3点5", "3.5"},
      {"有一点儿", "有一点儿"},
      // a numeral run and a following number in digits read as one
      {"三 5G", "35G"},
      {"二十 3.5", "23.5"},
      // what the converter cannot read
      {"廿五", "廿五"},
      {"１２万", "１２万"},
      {"3万", "3万"},
      {"1.5亿", "1.5亿"},
      {"12万", "一二万"},
      {"100万", "一零零万"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_chinese_numbers(c.in), c.out) << c.in;
}

TEST(ChineseNumeralValue, Forms) {
  const Case cases[] = {
      {"", ""},
      {"12.5", "12.5"},
      {"五", "5"},
      {"零五", "05"},
      {"万", "1万"},
      {"三万", "3万"},
      {"十万", "10万"},
      {"九千九百九十九", "9999"},
      {"三千五百万", "3500万"},
      {"一亿", "1亿"},
      {"一万亿", "10000亿"},
      {"一兆", "10000亿"},
      {"一万二千五百", "12500"},
      {"九万九千九百九十九", "99999"},
      {"一亿零五", "100000005"},
      {"一亿五千万", "1.5亿"},
      {"壹佰贰", "壹佰贰"},  // 贰 is not in the vocabulary
      {"壹佰貳", "120"},
      {"三点十", "3.十"},
      {"点", "0."},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese_numeral_value(c.in), c.out) << c.in;
}

TEST(ReadChineseNumeral, ValuesAndRefusals) {
  const struct {
    const char* in;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"十", 10},
      {"十二", 12},
      {"一十二", 12},
      {"二十五", 25},
      {"一百零五", 105},
      {"一千零五十", 1050},
      {"一百二", 120},
      {"三万五", 35000},
      {"一亿五", 150000000},
      {"两 千", 2000},
      {"一亿二千万", 120000000},
      {"拾萬", 100000},
      {"九千九百九十九兆九千九百九十九亿", 9999999900000000},
      {"百千", std::nullopt},
      {"十十", std::nullopt},
      {"一二", std::nullopt},
      {"一百十", std::nullopt},
      {"二万三万", std::nullopt},
      {"廿五", std::nullopt},
      {"三点五", std::nullopt},
      {"一万亿兆", std::nullopt},  // 10^24 leaves the 64-bit range
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_chinese_numeral(c.in), c.value) << c.in;
}

}  // namespace
