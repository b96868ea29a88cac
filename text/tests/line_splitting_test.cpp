/*
 * Checks how segments are cut into lines at punctuation, with rules that depend on the language.
 * Cuts are found in the word list, and the text and times of each line are then built from its
 * words, so a segment without words is returned whole. Japanese differs from the other languages:
 * it rebuilds the text even when nothing is cut.
 */
#include "text/line_splitting.h"

#include <gtest/gtest.h>

#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::Segment;
using quorle::text::testing::segment_of;
using quorle::text::testing::texts_of;

using Lines = std::vector<std::vector<std::string>>;

// An absent word list looks the same as an empty one here, so tests that must tell them apart
// compare whole segments.
Lines lines_of(const std::vector<Segment>& segs) {
  Lines out;
  for (const auto& s : segs) out.push_back(s.words ? texts_of(*s.words) : std::vector<std::string>{});
  return out;
}

TEST(IsJapaneseLanguage, TrimmedAndLowerCased) {
  for (const char* yes : {"JA", " ja ", "Japanese", "jp", "ja-JP", "日本語"}) EXPECT_TRUE(is_japanese_language(yes)) << yes;
  // The match is not by prefix: "ja-JP" is accepted, "ja_JP" and "jpn" are not.
  for (const char* no : {"", "ja_JP", "jpn", "zh"}) EXPECT_FALSE(is_japanese_language(no)) << no;
}

TEST(SplitSegmentsByComma, CutsByMarkAndClause) {
  struct Case {
    std::vector<std::string> words;
    std::string language;
    Lines lines;
  } cases[] = {
      {{"Hello", ",", "how", "are", "you", "?"}, "en", {{"Hello", ",", "how", "are", "you"}}},
      {{"I", "think", "that", "we", ",", "can", "go"}, "en", {{"I", "think", "that", "we"}, {"can", "go"}}},
      {{"今天我们讨论", "，", "这个问题"}, "zh", {{"今天我们讨论"}, {"这个问题"}}},
      {{"所以", "，", "我们"}, "zh", {{"所以", "，", "我们"}}},
      {{"3", ",", "500"}, "ja", {{"3", ",", "500"}}},
      {{"3", ",", "apples"}, "en", {{"3"}, {"apples"}}},
      {{",", "so", "go"}, "en", {{",", "so", "go"}}},
      {{"?", "so", "go"}, "en", {{"so", "go"}}},
      {{"a", "b", ".", "c", ",", "d"}, "en", {{"a", "b", ".", "c", ",", "d"}}},
      {{"3", ".", "5"}, "en", {{"3", ".", "5"}}},
      {{"end", ".", " The"}, "en", {{"end"}, {" The"}}},
      {{"end", ".", "The"}, "en", {{"end"}, {"The"}}},
      {{"J", ".", "K", ".", "Rowling"}, "en", {{"J", ".", "K", ".", "Rowling"}}},
      {{"the", "U", ".", "S", ".", "team"}, "en", {{"the", "U", ".", "S", ".", "team"}}},
      {{"go", "."}, "en", {{"go", "."}}},
      {{"です。"}, "ja", {{"です"}}},
      {{"りんご", "、", "みかん", "，", "ぶどう"}, "ja", {{"りんご", " ", "みかん"}, {"ぶどう"}}},
      // After a break word the clause starts anew: «b» alone has one Latin word.
      {{"a", "b", "c", "d", "!", "b", ",", "c"}, "en", {{"a", "b", "c", "d"}, {"b", ",", "c"}}},
  };
  for (const auto& c : cases) {
    auto out = split_segments_by_comma_with_language({segment_of(c.words, "orig")}, c.language);
    EXPECT_EQ(lines_of(out), c.lines) << c.words[0] << " " << c.language;
  }
}

TEST(SplitSegmentsByComma, LineTimesTextsAndSpeaker) {
  // Words last one second each from 0, so the comma covers 4 to 5 and the question mark 7 to 8.
  // Both marks are dropped, but their time goes to the line before them and leaves no hole.
  auto seg = segment_of({"I", "think", "that", "we", ",", "can", "go", "?"});
  seg.speaker_id = "S1";
  auto out = split_segments_by_comma_with_language({seg}, "en");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "I think that we");
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].end, 5);  // up to the start of «can»
  EXPECT_EQ(out[1].text, "can go");
  EXPECT_EQ(out[1].end, 8);  // the mark's own end, since nothing follows it
  EXPECT_EQ(out[1].speaker_id, "S1");
}

TEST(SplitSegmentsByComma, SegmentsWithoutWordsAndJapaneseRebuild) {
  // The text holds a comma, yet text alone is not enough to cut by.
  Segment none{std::nullopt, 0, 1, "a, b", std::nullopt};
  Segment empty{std::nullopt, 0, 1, "a, b", std::vector<quorle::WordTimestamp>{}};
  for (const char* lang : {"en", "ja"}) {
    auto out = split_segments_by_comma_with_language({none, empty}, lang);
    EXPECT_EQ(out, (std::vector<Segment>{none, empty}));
  }
  // The old text "x" is replaced by the joined words although no mark was found.
  auto out = split_segments_by_comma_with_language({segment_of({"これ", "は", "ペン"}, "x")}, "ja");
  EXPECT_EQ(out[0].text, "これはペン");

  // The Japanese rebuild discards blank words, which leaves an empty list and an empty text. For
  // Chinese the same segment comes back untouched, its text included.
  auto blank = segment_of({" ", ""}, "keep");
  out = split_segments_by_comma_with_language({blank}, "ja");
  EXPECT_EQ(out[0].text, "");
  EXPECT_TRUE(out[0].words->empty());
  out = split_segments_by_comma_with_language({blank}, "zh");
  EXPECT_EQ(out[0], blank);
}

}  // namespace
