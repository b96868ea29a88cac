/*
 * Checks the conversion of spelled-out numbers into digits for seven European languages. A
 * language code first selects the rules; a code without rules leaves segments as they are. Below
 * that, one function reads a phrase as a single number and another cleans up numbers already in
 * digits, and the segment pass uses such results on texts and word lists. Texts and words are
 * tested apart because they do not follow the same rules outside English.
 */
#include "text/number_words.h"

#include <gtest/gtest.h>

#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::Segment;
using quorle::text::testing::segment_of;
using quorle::text::testing::texts_of;
using L = NumberLanguage;

// The segment has no word list, so these cases exercise the text rules alone.
std::string text_after(const std::string& text, const std::string& code) {
  return transform_nums_for_language({Segment{std::nullopt, 0, 1, text, std::nullopt}}, code)[0].text;
}

TEST(NumberWordsLanguage, CodesByExactMatch) {
  EXPECT_EQ(number_words_language_for(" EN "), L::English);
  EXPECT_EQ(number_words_language_for("英语"), L::English);
  EXPECT_EQ(number_words_language_for("西班牙语"), L::Spanish);
  EXPECT_EQ(number_words_language_for("荷兰语"), L::Dutch);
  // The whole code has to match, so neither a regional "en-us" nor the German name of a language
  // is accepted.
  for (const char* none : {"en-us", "zh", "", "deutsch"}) EXPECT_FALSE(supports_number_words(none)) << none;
}

TEST(WordsToNumber, SevenLanguages) {
  // A phrase must form exactly one number: "five five" and "twenty thirty" are refused, and a
  // linking word may not open or close it, as in "and five" and "drie en". Parts multiply and add:
  // "quatre vingt dix sept" is 4 × 20 + 10 + 7 = 97, and "nineteen hundred" is 19 × 100. German,
  // Italian and Dutch compounds are taken apart inside the word, so "zweitausenddreihundert" is 2
  // × 1000 + 3 × 100 = 2300.
  struct Case {
    L lang;
    const char* words;
    const char* digits;  // null: not one number
  } cases[] = {
      {L::English, "twenty five", "25"},
      {L::English, "One Hundred Twenty", "120"},
      {L::English, "two thousand and twenty four", "2024"},
      {L::English, "three million five hundred thousand", "3500000"},
      {L::English, "nineteen hundred", "1900"},
      {L::English, "three point one four", "3.14"},
      {L::English, "five five", nullptr},
      {L::English, "twenty thirty", nullptr},
      {L::English, "and five", nullptr},
      {L::French, "quatre vingt dix sept", "97"},
      {L::French, "soixante-dix", "70"},
      {L::French, "vingt et un", "21"},
      {L::French, "deux mille", "2000"},
      {L::Spanish, "veinticinco", "25"},
      {L::Spanish, "treinta y cinco", "35"},
      {L::Spanish, "mil quinientos", "1500"},
      {L::Spanish, "dos coma cinco", "2.5"},
      {L::German, "zweiundzwanzig", "22"},
      {L::German, "zweitausenddreihundert", "2300"},
      {L::German, "hundertfünf", "105"},
      {L::Italian, "ventitré", "23"},
      {L::Italian, "duemila", "2000"},
      {L::Italian, "centoventi", "120"},
      {L::Portuguese, "vinte e cinco", "25"},
      {L::Portuguese, "quinhentos", "500"},
      {L::Dutch, "vijfentwintig", "25"},
      {L::Dutch, "tweeëntwintig", "22"},
      {L::Dutch, "drie en", nullptr},
  };
  for (const auto& c : cases) {
    auto v = words_to_number(c.words, c.lang);
    if (c.digits) {
      EXPECT_EQ(v, std::optional<std::string>(c.digits)) << c.words;
    } else {
      // Reading *v is valid here because the message is only evaluated when the check fails, which
      // means that v holds a value.
      EXPECT_FALSE(v) << c.words << " gave " << *v;
    }
  }
}

TEST(NumberTextToDigits, GroupingAndDecimalComma) {
  // The comma groups thousands in English but marks decimals in the other languages shown, so
  // "1,000" gives 1000 and German "2,5" gives 2.5. In "1.000,5" the comma makes the point a
  // grouping sign; a point alone, as in French "3.5", stays decimal.
  EXPECT_EQ(number_text_to_digits("1,000", L::English), "1000");
  EXPECT_EQ(number_text_to_digits("3.5", L::English), "3.5");
  EXPECT_EQ(number_text_to_digits(" ", L::English), std::nullopt);
  EXPECT_EQ(number_text_to_digits("2,5", L::German), "2.5");
  EXPECT_EQ(number_text_to_digits("1.000,5", L::Spanish), "1000.5");
  EXPECT_EQ(number_text_to_digits("3.5", L::French), "3.5");
}

TEST(TransformNums, TextsByLanguage) {
  // English keeps a lone "five" before a noun and the hyphenated "twenty-five", while French
  // converts both "deux" and "vingt-cinq". Where a number is converted, white space in the rest of
  // the text is collapsed too, as in "a b 10%"; "40%  up" already has its sign and keeps both
  // spaces.
  struct Case {
    const char* text;
    const char* code;
    const char* out;
  } cases[] = {
      {"It rose fifty percent", "en", "It rose 50%"},
      {"fifty percentage", "en", "50%"},
      {"Fifty Percent", "en", "50%"},
      {"about twenty five people", "en", "about 25 people"},
      {"five people", "en", "five people"},
      {"twenty-five people", "en", "twenty-five people"},
      {"1,000 percent", "en", "1000%"},
      {"3.5 percent", "en", "3.5%"},
      {"40%  up", "en", "40%  up"},
      {"a\n\nb  ten percent", "en", "a b 10%"},
      {"It rose fifty percent", "en-US", "It rose fifty percent"},
      {"  cincuenta por ciento  ", "es", "50%"},
      {"es stieg um 2,5 prozent", "de", "es stieg um 2.5%"},
      {"2,5 pour cent", "fr", "2.5%"},
      {"il 3,75 per cento", "it", "il 3.75%"},
      {"2,5 procent", "nl", "2.5%"},
      {"2,5 por cento", "pt", "2.5%"},
      {"vingt-cinq personnes, deux chats", "fr", "25 personnes, 2 chats"},
      {"zweiundzwanzig Leute", "de", "22 Leute"},
      {"twenty five people", "英语", "25 people"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_after(c.text, c.code), c.out) << c.text << " / " << c.code;
}

TEST(TransformNums, WordsMergeIntoOneNumberWord) {
  // As in the texts, a lone "five" before a noun stays in words, while "twenty" and "five"
  // together make one word.
  struct Case {
    std::vector<std::string> words;
    const char* code;
    std::vector<std::string> out;
  } cases[] = {
      {{"twenty", "five", "people"}, "en", {"25", "people"}},
      {{"5", "percent"}, "en", {"5%"}},
      {{"five", "apples"}, "en", {"five", "apples"}},
      {{"2,5", "prozent"}, "de", {"2.5%"}},
      // Outside English only digits start a number in a word list.
      {{"veinte", "y", "dos"}, "es", {"veinte", "y", "dos"}},
  };
  for (const auto& c : cases) {
    auto out = transform_nums_for_language({segment_of(c.words, "x")}, c.code);
    EXPECT_EQ(texts_of(*out[0].words), c.out) << c.words[0];
    // A shorter list means that words were merged. In each of those rows the number comes first,
    // so index 0 is the merged word: it keeps the first start and has no confidence.
    if (c.out.size() < c.words.size()) {
      EXPECT_EQ((*out[0].words)[0].start, 0);
      EXPECT_FALSE((*out[0].words)[0].confidence);
    }
  }
  // Converting the text must not create a word list where there was none.
  auto out = transform_nums_for_language({Segment{std::nullopt, 0, 1, "five percent", std::nullopt}}, "en");
  EXPECT_FALSE(out[0].words);
}

}  // namespace
