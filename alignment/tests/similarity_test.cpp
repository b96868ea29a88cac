/*
 * Pins the similarity scores of text units and checks that the shortcut for plain characters gives
 * the same answers as the full comparison.
 */
#include "alignment/similarity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quorle::alignment {
namespace {

// Each pair is scored both ways round, since the result must not depend on order. Words lose by
// edit distance over the longer length: "apple" and "aple" differ by 1 in 5, so 0.8. Blank text
// scores 0 even against itself, and 三 equals 3 but not 叁.
TEST(TextSimilarity, RulesInBothOrders) {
  const struct {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {" ", " ", 0.0},     {" ", "a", 0.0},    {"", "", 0.0},        {"Apple", "apple", 1.0}, {"apple", "aple", 0.8},
      {"cat", "dog", 0.0}, {"ab", "abcd", 0.5}, {"50%", "50", 1.0},  {"3.5", "3", 0.9},       {"35", "3", 0.9},
      {"13", "3", 0.0},    {"%", "50", 0.9},   {"%", "%", 1.0},      {"5%%", "5", 1.0},       {"三", "3", 1.0},
      {"叁", "3", 1.0},    {"三", "5", 0.0},   {"三", "叁", 0.0},    {"3", "a", 0.0},         {"a", "中", 0.0},
      {"カ", "か", 0.95},  {"ヶ", "ゖ", 0.95}, {"Ａ", "ａ", 0.9},    {"É", "é", 0.9},         {"中", "国", 0.0},
      {"中", "中", 1.0},   {"-", "-", 1.0},    {"3", "三个", 0.0},   {"abc", "3", 0.0},       {"Σ", "σ", 0.9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(text_similarity(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(CharSimilarity, FoldsKanaThenCase) {
  EXPECT_EQ(char_similarity(U'ァ', U'ぁ'), 0.95);
  // U+30F7 less the kana offset 0x60 is U+3097, but the folding stops before it.
  EXPECT_EQ(char_similarity(U'ヷ', U'゗'), 0.0);  // beyond the folded range
  EXPECT_EQ(char_similarity(U'İ', U'i'), 0.0);    // lower case of İ is two characters
  EXPECT_EQ(char_similarity(U'Ω', U'ω'), 0.9);
  EXPECT_EQ(char_similarity(U'x', U'x'), 1.0);
}

// Of a pair that folds together, only one side is plain: é but not É, か but not カ. Two plain units
// therefore score exactly 1 or 0, and comparing their codes can replace text_similarity.
TEST(PlainChar, OnlyItselfIsAlike) {
  const char* units[] = {"中", "国", "三", "叁", "σ", "ς", "Σ", "é", "É", "か", "カ", "ゖ", "ヶ", "　", "3", "a", "ab", "中国", " ", ""};
  const char* plain[] = {"中", "国", "三", "叁", "σ", "ς", "é", "か", "ゖ"};
  for (const char* a : units) {
    const bool want = std::find_if(std::begin(plain), std::end(plain), [&](const char* p) {
                        return std::string_view(p) == a;
                      }) != std::end(plain);
    EXPECT_EQ(plain_char(a) != 0, want) << a;
    for (const char* b : units) {
      if (!plain_char(a) || !plain_char(b)) continue;
      EXPECT_EQ(text_similarity(a, b), plain_char(a) == plain_char(b) ? 1.0 : 0.0) << a << " / " << b;
    }
  }
}

}  // namespace
}  // namespace quorle::alignment
