/*
 * Checks the steps that tidy raw recogniser output: white space, spelled-out letters, filler
 * words, closing marks and words with punctuation inside. Most steps take segments and return new
 * ones, changing text and word list together. Time is the shared concern: when a word is removed
 * or merged, a neighbour takes over its time, and when a word is split, the pieces divide it.
 * Words last one second each from 0 unless a test sets times itself, which is where the expected
 * ends come from.
 */
#include "text/recogniser_cleanup.h"

#include <gtest/gtest.h>

#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::Segment;
using quorle::WordTimestamp;
using quorle::text::testing::segment_of;
using quorle::text::testing::texts_of;
using quorle::text::testing::words_of;

TEST(SanitizeTranscriptSegments, CollapsesTextAndMarksBlankWords) {
  std::vector<Segment> segs = {segment_of({" ", "", " 好 "}, "  你好 \t世界  "), segment_of({}, " \n ")};
  segs[1].words.reset();
  // This step edits the list in place, so the checks read segs itself. The text is trimmed and its
  // inner white space reduced to single spaces, but the words keep their own spaces, blank words
  // included.
  sanitize_transcript_segments(segs);
  EXPECT_EQ(segs[0].text, "你好 世界");
  EXPECT_EQ(texts_of(*segs[0].words), (std::vector<std::string>{" ", "", " 好 "}));
  EXPECT_EQ(segs[1].text, "");
  EXPECT_FALSE(segs[1].words);
}

TEST(RemoveSpacesBetweenCjk, OnlySingleSpacesBetweenIdeographs) {
  // A double space, a space beside a Latin letter and a space between kana all stay. The last row
  // holds a four-byte UTF-8 ideograph, so the test for ideographs must work on whole code points.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"你 好 吗", "你好吗"}, {"你  好", "你  好"}, {"你 a 好", "你 a 好"}, {"の は", "の は"},
               {"AI 模型", "AI 模型"}, {"  你 好  ", "你好"}, {"\xf0\xa0\x80\x80 好", "\xf0\xa0\x80\x80好"}};
  for (const auto& c : cases) EXPECT_EQ(remove_spaces_between_cjk(c.in), c.out) << c.in;
}

TEST(IsPunctuationOnly, TheClosedSet) {
  // An empty or blank string counts as punctuation only, so a caller that needs a real mark must
  // check for that first. The closing bracket belongs to the set, the opening one does not.
  for (const char* yes : {"", "  ", "。", "?!", "\"", "、，", " ) "}) EXPECT_TRUE(is_punctuation_only(yes)) << yes;
  for (const char* no : {"(", "“", "a.", "好"}) EXPECT_FALSE(is_punctuation_only(no)) << no;
}

TEST(JoinSpacedLetters, TextRunsAndWordRuns) {
  // Only characters that stand alone are joined: in "x 1 2y" the 2 belongs to "2y", so the run
  // stops at "x1". A comma may follow the last letter of a run, but C directly after a comma does
  // not start one. The ideographic space counts as a space.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"A I", "AI"},           {"用 A I 做", "用 AI 做"}, {"第 5 0 0 次", "第 500 次"},
               {"I am", "I am"},        {"x 1 2y", "x1 2y"},       {"A B,C D", "AB,C D"},
               {"A\u3000I", "AI"}};
  for (const auto& c : cases) {
    auto segs = join_spaced_letters({Segment{std::nullopt, 0, 1, c.in, std::nullopt}});
    EXPECT_EQ(segs[0].text, c.out) << c.in;
  }
  // Four words of one second each become "GPT4" from 0 to 4, without confidence. "很" ends the run
  // and loses its spaces, and the single "A" after it has nothing to join.
  auto segs = join_spaced_letters({segment_of({"G", " P ", "T", "4", " 很 ", "A"})});
  const auto& ws = *segs[0].words;
  ASSERT_EQ(texts_of(ws), (std::vector<std::string>{"GPT4", "很", "A"}));
  EXPECT_EQ(ws[0].start, 0);
  EXPECT_EQ(ws[0].end, 4);
  EXPECT_FALSE(ws[0].confidence);
  EXPECT_TRUE(ws[1].confidence);
}

TEST(IsFillerWord, WholeWordWithMarksOnOneSide) {
  for (const char* yes : {"嗯", "Um", "UM", "um,", "Um...", "。哦", "嗯哼", " 嗯 ", "えっと", "mm-hmm"})
    EXPECT_TRUE(is_filler_word(yes)) << yes;
  // Marks on both sides, a space before the mark, or further letters in the word mean that it is
  // no filler.
  for (const char* no : {"um um", "，嗯，", "嗯 ，", "嗯嗯嗯嗯", "umbrella", "嗯好", "ÜM", ""})
    EXPECT_FALSE(is_filler_word(no)) << no;
}

TEST(RemoveFillerWords, KeptWordsTakeTheFillersTime) {
  // "我们" ends at 2 and "啊" at 3, so the kept word is stretched to 3. The opening "嗯" is dropped
  // without moving the segment's start from 0.
  auto out = remove_filler_words({segment_of({"嗯", "我们", "啊", "走"}, "嗯我们啊走")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "我们走");
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"我们", "走"}));
  EXPECT_EQ((*out[0].words)[0].end, 3);
  EXPECT_EQ(out[0].start, 0);

  // The comma after the filler is a word of its own and stays, even at the front of the text.
  out = remove_filler_words({segment_of({"嗯", "，", "我们"}, "嗯，我们")});
  EXPECT_EQ(out[0].text, "，我们");
}

TEST(RemoveFillerWords, EmptiedSegmentsFoldIntoThePreviousOne) {
  auto first = segment_of({"好"}, "好");
  auto fillers = segment_of({"嗯", "啊"}, "嗯啊");
  fillers.start = 5;
  fillers.end = 7;
  Segment blank{std::nullopt, 8, 9, " ", std::nullopt};
  // The end moves to 7 with the second filler segment and to 9 with the blank one. The fillers are
  // appended to the words but not to the text, so after a fold the word list can hold more than
  // the text does.
  auto out = remove_filler_words({fillers, first, fillers, blank});
  ASSERT_EQ(out.size(), 1u);  // the leading all-filler segment has nothing to fold into
  EXPECT_EQ(out[0].text, "好");
  EXPECT_EQ(out[0].end, 9);
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"好", "嗯", "啊"}));

  // Without words the text is not looked at for fillers.
  out = remove_filler_words({Segment{std::nullopt, 0, 1, "嗯", std::nullopt}});
  EXPECT_EQ(out[0].text, "嗯");
}

TEST(TrimSentenceEndPunctuation, OneKindOfMarkAndTheLastWord) {
  // Only a closing run of one and the same mark goes: "。。" is removed whole, but "！。" loses just
  // its last mark. The ASCII question mark stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"好！。", "好！"}, {"好的。。", "好的"}, {"。", ""}, {"好的?", "好的?"}, {"好！！", "好"}};
  for (const auto& c : cases) {
    auto out = trim_sentence_end_punctuation({Segment{std::nullopt, 0, 1, c.in, std::nullopt}});
    EXPECT_EQ(out[0].text, c.out) << c.in;
  }
  // The mark's word is removed and "好" takes over its end, so the segment still ends at 2.
  auto out = trim_sentence_end_punctuation({segment_of({"好", "。"}, "好。")});
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"好"}));
  EXPECT_EQ((*out[0].words)[0].end, 2);
  EXPECT_EQ(out[0].end, 2);
  // A mark that is the only word is kept, so the word list does not become empty.
  out = trim_sentence_end_punctuation({segment_of({"。"}, "。")});
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"。"}));
}

TEST(SplitWordAtPunctuation, PiecesShareTheTime) {
  // Time is shared by characters, not bytes: five characters over one second get 0.2 each, so the
  // pieces end at 0.4, 0.6 and 1.0. Each piece checked for it carries the word's confidence.
  auto pieces = split_word_at_punctuation({"你好，世界", 0.0, 1.0, 0.5f});
  ASSERT_EQ(texts_of(pieces), (std::vector<std::string>{"你好", "，", "世界"}));
  EXPECT_DOUBLE_EQ(pieces[0].end, 0.4);
  EXPECT_DOUBLE_EQ(pieces[1].start, 0.4);
  EXPECT_DOUBLE_EQ(pieces[1].end, 0.6);
  EXPECT_DOUBLE_EQ(pieces[2].end, 1.0);
  EXPECT_EQ(pieces[2].confidence, 0.5f);

  pieces = split_word_at_punctuation({"A,B", 0.0, 3.0, std::nullopt});
  ASSERT_EQ(texts_of(pieces), (std::vector<std::string>{"A", ",", "B"}));
  EXPECT_DOUBLE_EQ(pieces[1].start, 1.0);
  EXPECT_DOUBLE_EQ(pieces[1].end, 2.0);

  // These stay whole: a point between digits, words made only of marks, and a padded word without
  // marks, which also keeps its spaces.
  for (const char* whole : {"3.5", "，", "?!", " 好 "}) {
    auto w = split_word_at_punctuation({whole, 0, 1, std::nullopt});
    EXPECT_EQ(texts_of(w), (std::vector<std::string>{whole}));
  }
  // A reversed word gets pieces of zero length at its start, ending at its start.
  pieces = split_word_at_punctuation({"a,b", 2.0, 1.0, std::nullopt});
  EXPECT_DOUBLE_EQ(pieces.back().end, 2.0);
}

}  // namespace
