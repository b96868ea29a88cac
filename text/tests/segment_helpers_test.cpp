/*
 * Pins down the small text helpers on hand-made input: picking spoken lines out of SRT, flattening
 * words that a callback splits, counting ideographs, and trimming words to their edges. The last
 * test feeds broken UTF-8 through decode, encode and the trimmers, which must carry stray bytes
 * through without losing or merging them.
 */
#include "text/segment_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace {

using namespace quorle::text;
using quorle::WordTimestamp;

TEST(SrtTextLines, PassesOverIndexTimingAndBlankLines) {
  const std::string srt =
      "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n"
      "2\n00:00:02,000 --> 00:00:03,000\n2024\n  hi  \nsecond\n\n3\n00:00:03,000 --> 00:00:04,000\nlast";
  const auto lines = srt_text_lines(srt, 20);
  EXPECT_EQ(lines, (std::vector<std::string_view>{"Hello", "  hi  ", "second", "last"}));
  // The second argument caps the number of lines returned, so 2 stops after the first cue's line
  // and one more.
  EXPECT_EQ(srt_text_lines(srt, 2), (std::vector<std::string_view>{"Hello", "  hi  "}));
  EXPECT_TRUE(srt_text_lines(srt, 0).empty());
  EXPECT_TRUE(srt_text_lines("", 20).empty());
}

TEST(CollectNonblankWords, FlattensAndDropsBlankWords) {
  std::vector<WordTimestamp> in = {{"a,b", 0, 2, 0.5f}, {"  ", 2, 3, std::nullopt}};
  auto out = collect_nonblank_words(in, [](WordTimestamp w) {
    std::vector<WordTimestamp> pieces;
    if (w.word == "a,b") {
      pieces.push_back({"a", w.start, 1, w.confidence});
      // An ideographic space counts as blank, so this piece is dropped just like the plain spaces
      // in the input.
      pieces.push_back({"\u3000", 1, 1, std::nullopt});
      pieces.push_back({"b", 1, w.end, w.confidence});
    } else {
      pieces.push_back(std::move(w));
    }
    return pieces;
  });
  EXPECT_EQ(out, (std::vector<WordTimestamp>{{"a", 0, 1, 0.5f}, {"b", 1, 2, 0.5f}}));
}

TEST(CountCjkIdeographs, OnlyIdeographsCount) {
  std::vector<WordTimestamp> words = {{"你好", 0, 1, {}}, {"abc", 1, 2, {}}, {"カナ", 2, 3, {}}};
  EXPECT_EQ(count_cjk_ideographs(words, 0), 2u);
  words.push_back({"𠀀，한", 3, 4, {}});  // an ideograph beyond the first plane counts once
  // The count starts from the second argument: 5, plus 2 for 你好, plus 1 for 𠀀. Kana, Hangul and
  // the full-width comma add nothing.
  EXPECT_EQ(count_cjk_ideographs(words, 5), 8u);
}

TEST(TrimToWordChars, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"“hello!”", "hello"}, {"--", ""},  {"3.5.", "3.5."}, {"(50%),", "50%),"},
      {"«café»", "café"},    {"¾!", "¾"}, {"", ""},         {"!中文!", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_to_word_chars(c.in), c.out) << c.in;
}

TEST(Utf8, MalformedBytesPassThrough) {
  // The literal is cut before b because a hex escape would otherwise take that letter as another
  // digit.
  const std::string bad =
      "a\xff\xe4\xb8"
      "b\xe4\xb8\xad";
  EXPECT_EQ(encode(decode(bad)), bad);
  EXPECT_EQ(count_code_points(bad), 6u);  // each stray byte counts alone
  EXPECT_EQ(trim_to_word_chars(bad), bad);
  EXPECT_EQ(trim_to_word_chars("\xff"
                               "a\xff"),
            "a");
  EXPECT_EQ(std::string(trim(" \xe4\xb8 ")), "\xe4\xb8");
}

}  // namespace
