/*
 * Exercises the way from subtitles to a manuscript: reading SRT times, joining cues into
 * punctuated prose, separating bilingual cues into two SRT texts, and cutting a manuscript into
 * caption lines. The tables mix well-formed input with damaged blocks, to fix which damage is
 * skipped and which fails the whole parse.
 */
#include <gtest/gtest.h>

#include "text/manuscript.h"
#include "text/srt.h"

namespace {

using namespace quorle::text;

TEST(SrtTimeToSeconds, HoursAreRequired) {
  // A comma or a point may precede the fraction, fields may have one digit, and outer blanks are
  // ignored.
  for (const char* t : {"00:00:01,500", "00:00:01.500", "0:0:1.5", "  00:00:01,500 "})
    EXPECT_EQ(srt_time_to_seconds(t), 1.5) << t;
  // 1 hour, 2 minutes and 3.25 seconds make 3600 + 120 + 3.25.
  EXPECT_EQ(srt_time_to_seconds("01:02:03,250"), 3723.25);
  // Two fields, four fields, a blank inside a field, letters and an empty string all give no
  // value.
  for (const char* t : {"00:01,500", "1:00:00:00", "00:0 1:02", "aa:00:01", ""}) EXPECT_FALSE(srt_time_to_seconds(t)) << t;
}

// Folds a failure into a string with an ERR prefix, so one table can compare both texts and error
// messages.
std::string manuscript(const std::string& srt, std::optional<std::string> lang = std::nullopt) {
  auto r = parse_srt(srt, lang);
  return r ? *r : "ERR " + r.error();
}

TEST(ParseSrt, JoinsCuesWithTheLanguagesMarks) {
  // The cues lie 0.5 s apart, which gives a comma, and the final ！ is replaced by the closing 。
  // instead of being kept beside it.
  const std::string zh =
      "1\r\n00:00:00,000 --> 00:00:02,000\r\n今天天气不错\r\n\r\n2\r\n00:00:02,500 --> 00:00:04,000\r\n我们去公园吧！\r\n";
  EXPECT_EQ(manuscript(zh), "今天天气不错，我们去公园吧。");
  // Here the pause is 2 s, long enough for a full stop between the cues.
  const std::string zh_pause =
      "1\n00:00:00,000 --> 00:00:02,000\n今天天气不错\n\n2\n00:00:04,000 --> 00:00:05,000\n我们去公园吧";
  EXPECT_EQ(manuscript(zh_pause, "zh"), "今天天气不错。我们去公园吧。");
  // An empty language string is not the same as none: it selects the ASCII marks even for Chinese
  // text.
  EXPECT_EQ(manuscript(zh_pause, ""), "今天天气不错. 我们去公园吧.");

  // A cue that ends in a sentence mark gets a full stop whatever the pause, as Really? does after
  // 0.1 s. Blocks without a usable timing line are skipped, but a timing line with an unreadable
  // start or end fails the whole parse.
  struct Case {
    const char* srt;
    const char* out;
  } en[] = {
      {"1\n00:00:00,000 --> 00:00:01,000\nHello there\n\n2\n00:00:01,500 --> 00:00:02,000\nHow are you",
       "Hello there, How are you."},
      {"1\n00:00:00,000 --> 00:00:01,000\nReally?\n\n2\n00:00:01,100 --> 00:00:02,000\nYes", "Really. Yes."},
      {"1\n00:00:00,000 --> 00:00:01,000\nwait,", "wait,"},
      {"00:00:00,000 --> 00:00:01,000\nno  index\rline", "no index line."},
      {"1\n00:00:00,000 --> 00:00:01,000\n。\n\n2\n00:00:01,000 --> 00:00:02,000\n!?", ""},
      {"1\n00:00:00,000 --> 00:00:01,000\n\n\n2\nbad\nskipped\n\n3\n00:00:01 --> 00:00:02 --> 3\nx\n\n"
       "4\n00:00:01,000 --> 00:00:02,000\nkept",
       "kept."},
      {"", "ERR SRT 内容为空或格式错误"},
      {"1\n00:00:01,500 --> 00:00:02,000", "ERR SRT 内容为空或格式错误"},
      {"1\n00:01,500 --> 00:00:02,000\nx", "ERR 无法解析 SRT 开始时间: 00:01,500"},
      {"1\n00:00:01,500 --> 2\nx", "ERR 无法解析 SRT 结束时间: 2"},
  };
  for (const auto& c : en) EXPECT_EQ(manuscript(c.srt, "en"), c.out) << c.srt;
}

TEST(ParseSrtBlocks, UpperAndLowerLines) {
  // The first text line goes to the upper result and the second to the lower, and a third is
  // ignored. A cue with one line appears in both, so the two keep the same cues and numbering.
  const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\n你好\r\nHello\r\nextra\r\n\r\n2 \n00:00:03,000 --> 00:00:04,000\n only \n\nbad";
  auto r = parse_srt_blocks(srt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "1\n00:00:01,000 --> 00:00:02,000\n你好\n\n2\n00:00:03,000 --> 00:00:04,000\nonly");
  EXPECT_EQ(r->second, "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nonly");
  EXPECT_FALSE(parse_srt_blocks("1\n00:00:01,000 --> 00:00:02,000\n  \n"));
  EXPECT_EQ(append_closing_mark("好", "。"), "好。");
  EXPECT_EQ(append_closing_mark("好？", "。"), "好？");
  EXPECT_EQ(append_closing_mark("", "。"), "");
}

TEST(FormaDraft, LinesFromAManuscript) {
  using V = std::vector<std::string>;
  // A short bracketed aside is cut out while a very long one stays as text. A # followed by a
  // space marks a heading and drops the line, but #话题 is kept as a tag.
  struct Case {
    const char* text;
    V lines;
  } cases[] = {
      {"", {}},
      {"<p></p>\n&amp;\n\n", {}},
      {"你好，世界！今天天气不错。", {"你好", "世界", "今天天气不错"}},
      {"真的吗？！", {"真的吗"}},
      {"他说（笑）我们走吧。", {"他说我们走吧"}},
      {"他说（这是一个非常非常非常非常非常非常非常非常非常非常非常非常非常非常长的注释啊）好", {"他说（这是一个非常非常非常非常非常非常非常非常非常非常非常非常非常非常长的注释啊）好"}},
      {"## 第一章\n#话题\n###", {"#话题"}},
      {"画面：夜景\n【音效：雷声】\nCut: close-up\n（旁白：很久以前）后面", {}},
      {"他走了【画面：夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景夜景】然后", {"他走了】然后"}},
      {"1、\n三.\n——\n* * *", {}},
      {"<p>你好&nbsp;&amp;再见</p>", {"你好 再见"}},
      {"好。\nOK\n12\n——！", {"OK", "12"}},
      {"Hello world. Bye!", {"Hello world. Bye"}},
      {"10:30开会", {"10", "30开会"}},
      {"你好 、，世界", {"你好 ", "世界"}},
      {"<b\n>第一行\r\n第二行\r第三行", {"第一行", "第二行", "第三行"}},
  };
  for (const auto& c : cases) EXPECT_EQ(forma_draft(c.text), c.lines) << c.text;
}

TEST(SplitKeepingDelimiters, AlwaysAnOddCount) {
  // With n delimiters there are 2n + 1 pieces, text and delimiter in turn: two commas give five,
  // the last one empty because the input ends in a delimiter.
  static const RE2 comma("[,，]");
  EXPECT_EQ(split_keeping_delimiters("a,b，", comma), (std::vector<std::string>{"a", ",", "b", "，", ""}));
  EXPECT_EQ(split_keeping_delimiters("ab", comma), (std::vector<std::string>{"ab"}));
}

}  // namespace
