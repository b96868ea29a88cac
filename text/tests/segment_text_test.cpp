/*
 * Checks how segments_text glues a word list into one string, where the scripts on both sides of a
 * join decide whether a space goes in.
 */
#include "text/segment_text.h"

#include <gtest/gtest.h>

#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::text::testing::words_of;

TEST(SegmentsText, JoinsWordsByScript) {
  // Cases with one word holding spaces test the share of CJK characters: 你 好 world has 2 among 7,
  // about 0.29, so its spaces stay, while 你 好 吗 a has 3 among 4 and loses those between
  // ideographs.
  struct Case {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"今天", "我们", "学", "AI"}, "今天我们学 AI"},
      {{"你好", " ", "世界"}, "你好 世界"},
      {{"你好", " ", "\t", "世界"}, "你好 世界"},
      {{"Hello", "", "World"}, "HelloWorld"},
      {{"你好", "，", "world"}, "你好，world"},
      {{"Hello", "world"}, "Hello world"},
      {{"don", "'t"}, "don't"},
      {{"用", "GPU"}, "用 GPU"},
      {{"好", ","}, "好 ,"},
      {{"123", "456"}, "123 456"},
      {{"A", "1"}, "A 1"},
      {{"(", "a", ")"}, "(a)"},
      {{"你 好 world"}, "你 好 world"},
      {{"你 好 吗 a"}, "你好吗 a"},
      // 3 CJK among 10 non-space characters: exactly 0.3 still removes.
      {{"你 好 吗 abcdefg"}, "你好吗 abcdefg"},
      {{"a\xee\x80\x80" "b"}, "a b"},
      {{" ", "好"}, " 好"},
  };
  for (const auto& c : cases) EXPECT_EQ(segments_text(words_of(c.words)), c.text) << c.text;
}

}  // namespace
