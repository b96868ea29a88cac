#include "text/line_filters.h"

#include <gtest/gtest.h>

namespace {

using namespace quorle::text;
using Lines = std::vector<std::string>;

Lines srt(std::string_view text) {
  Lines out;
  for (auto l : srt_content_lines(text)) out.emplace_back(l);
  return out;
}

TEST(SrtContentLines, Table) {
  const struct {
    const char* in;
    Lines out;
  } cases[] = {
      {"1\r\n00:00:01,000 --> 00:00:02,000\r\n你好\r\n\r\n", {"1", "00:00:01,000 --> 00:00:02,000", "你好"}},
      {"a\n\n \t\u3000\nb", {"a", "b"}},  // blank lines of any white space; a last line without a line feed
      {"  a  \n", {"a"}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(srt(c.in), c.out) << c.in;
}

TEST(SrtContentLines, HandsOutSlicesOfTheText) {
  std::string text = "x\ny";
  SrtContentLines lines(text);
  auto first = lines.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), text.data());
  EXPECT_EQ(lines.next(), "y");
  EXPECT_EQ(lines.next(), std::nullopt);
}

TEST(ManuscriptTextLines, OneCleanedLinePerLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // headings
      {"## 第一章", ""},
      {"##第一章", "##第一章"},
      {"###", ""},  // number signs only: a separator line
      {"#\t标题", "#\t标题"},
      // whole-line notes, with or without a bracket, either colon, any case
      {"【画面：x】", ""},
      {"【画面：远景，城市夜景】", ""},
      {"旁白:今天我们聊聊", ""},
      {"\u3000 （镜头：推近）", ""},
      {"bgm：轻音乐", ""},
      {"OS：我在想什么", ""},
      {"Cut: 下一场", ""},
      {"画面 描述", "画面 描述"},  // no colon: a line of the script
      // separators and bare list numbers
      {"-----", ""},
      {"= = =", ""},
      {"·•~", ""},
      {"1、", ""},
      {"12.", ""},
      {"三）", ""},
      {"３、", ""},  // a full-width digit is a decimal digit
      {"1、第一点", "1、第一点"},
      {"2. 内容", "2. 内容"},
      // remarks and inline directions cut out of the line
      {"大家好（笑）今天", "大家好今天"},
      {"大家好[掌声]，今天", "大家好，今天"},
      {"开场(这是一个非常非常非常非常非常非常非常非常非常长的说明超过三十个字)结束",
       "开场(这是一个非常非常非常非常非常非常非常非常非常长的说明超过三十个字)结束"},
      {"他说 画面：街道 然后", "他说"},
      {"他说（音效：门响）然后", "他说然后"},
      {"他说 旁白：开始】然后", "他说 】然后"},
      {"  正文  ", "正文"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto out = manuscript_text_lines(c.in);
    ASSERT_EQ(out.size(), 1u) << c.in;
    EXPECT_EQ(out[0], c.out) << c.in;
  }
}

TEST(ManuscriptTextLines, CutsAtEveryLineFeed) {
  EXPECT_EQ(manuscript_text_lines("a\r\n## h\n\nb\n"), (Lines{"a", "", "", "b", ""}));
  EXPECT_EQ(manuscript_text_lines(""), (Lines{""}));
}

}  // namespace
