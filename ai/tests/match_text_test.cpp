/*
 * Table test of a filter that removes whitespace, including wide and no-break spaces, and a fixed
 * set of punctuation; letter case, fullwidth digits and unlisted marks such as 「」 and · stay as
 * they are.
 */
#include "ai/match_text.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

TEST(NormalizeForMatch, DropsOnlySpaceAndListedPunctuation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"你好，世界！", "你好世界"},
      {"Hello, world!", "Helloworld"},
      {"ABC abc", "ABCabc"},
      {"“引号”与‘单引号’", "引号与单引号"},
      {"《书名》【注】", "书名注"},
      {"「括号」", "「括号」"},
      {"a·b", "a·b"},
      {"３．５", "３．５"},
      {"（注）：好；吗？、。", "注好吗"},
      {" \t\r\n,.!?~`[]{}@\"'", ""},
      {"a\u00A0b\u3000c\u2028d", "abcd"},
      {"『』〈〉…—", "『』〈〉…—"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_for_match(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorle::ai
