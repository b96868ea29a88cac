/*
 * Checks the two routines that carry a segment's corrected text back into its words:
 * realign_segment_words returns a new segment, apply_word_corrections edits the words in place.
 * The table runs both on the same input to show where they part. When text and words differ in
 * length, the first gives one word for the whole segment, while the second keeps the word count
 * and fills what it can.
 */
#include "ai/word_realign.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorle::ai {
namespace {

// Both text fields get the same value, so std::nullopt leaves both unset. The scores are filled in
// so that a test can tell whether they were kept or cleared.
WordLevel6 word(std::optional<std::string> text, double start, double end) {
  WordLevel6 w;
  w.text = text;
  w.word = text;
  w.start = start;
  w.end = end;
  w.confidence = 0.9;
  w.probability = 0.8;
  return w;
}

SubtitleSegment6 segment(std::string text, std::vector<std::optional<std::string>> words) {
  SubtitleSegment6 s;
  s.id = 7;
  s.text = std::move(text);
  s.start = 1.0;
  // The words lie end to end from second 1, so three words end at 4.0, which is also the segment's
  // end.
  s.end = 1.0 + static_cast<double>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    s.words.push_back(word(words[i], 1.0 + static_cast<double>(i), 2.0 + static_cast<double>(i)));
  return s;
}

std::vector<std::optional<std::string>> texts(const SubtitleSegment6& s) {
  std::vector<std::optional<std::string>> out;
  for (const auto& w : s.words) {
    // Checked here so that each row of the table also proves that the two text fields agree.
    EXPECT_EQ(w.text, w.word);
    out.push_back(w.text);
  }
  return out;
}

using Texts = std::vector<std::optional<std::string>>;

TEST(WordRealign, BothRoutines) {
  struct Case {
    const char* name;
    std::string text;
    Texts words;
    Texts realigned;  // realign_segment_words, when the words are kept
    Texts applied;    // apply_word_corrections
  } cases[] = {
      {"one word fixed", "你好世界", {"你好", "世介"}, {"你好", "世界"}, {"你好", "世界"}},
      {"punctuation kept", "你好世界", {"你好，", "世介"}, {"你好，", "世界"}, {"你好，", "世界"}},
      {"spaces and punctuation only", "你好, 世界。", {"你好", "世界"}, {"你好", "世界"}, {"你好", "世界"}},
      {"empty word takes nothing", "你好世界", {"你好", std::nullopt, "世介"}, {"你好", std::nullopt, "世界"},
       {"你好", std::nullopt, "世界"}},
      {"text shorter than words", "你好", {"你好", "世", "界"}, {}, {"你好", "世", "界"}},
      {"text longer than words", "你好啊世界", {"你好", "世介"}, {}, {"你好", "啊世"}},
  };
  for (const auto& c : cases) {
    const auto s = segment(c.text, c.words);
    const auto r = realign_segment_words(s);
    EXPECT_EQ(r.text, s.text) << c.name;
    // An empty column stands for the fallback to one word: it takes the full text and the
    // segment's times, and loses its scores. The ASSERT on the size stops the test before words[0]
    // could be read from an empty list.
    if (c.realigned.empty()) {
      ASSERT_EQ(r.words.size(), 1u) << c.name;
      EXPECT_EQ(r.words[0].text, c.text) << c.name;
      EXPECT_EQ(r.words[0].word, c.text) << c.name;
      EXPECT_EQ(r.words[0].start, s.start) << c.name;
      EXPECT_EQ(r.words[0].end, s.end) << c.name;
      EXPECT_FALSE(r.words[0].confidence || r.words[0].probability) << c.name;
    } else {
      EXPECT_EQ(texts(r), c.realigned) << c.name;
      for (std::size_t i = 0; i < r.words.size(); ++i) {
        EXPECT_EQ(r.words[i].start, s.words[i].start) << c.name;
        EXPECT_EQ(r.words[i].probability, s.words[i].probability) << c.name;
      }
    }
    // Edits a copy, because s still supplies the original end times for the check below.
    auto a = s;
    apply_word_corrections(a);
    EXPECT_EQ(texts(a), c.applied) << c.name;
    for (std::size_t i = 0; i < a.words.size(); ++i) EXPECT_EQ(a.words[i].end, s.words[i].end) << c.name;
  }
}

TEST(WordRealign, TextOnlyWordUsesText) {
  auto s = segment("你好世界", {"你好", "世介"});
  // The fields now disagree, and both must come out as "世界", so no stale value is left beside the
  // corrected one.
  s.words[1].word = "别的";
  const auto r = realign_segment_words(s);
  EXPECT_EQ(r.words[1].text, "世界");
  EXPECT_EQ(r.words[1].word, "世界");
}

// A segment without words stays that way: its text is not turned into a word, unlike in the length
// mismatch above.
TEST(WordRealign, NoWordsUnchanged) {
  SubtitleSegment6 s;
  s.text = "新文本";
  EXPECT_TRUE(realign_segment_words(s).words.empty());
  apply_word_corrections(s);
  EXPECT_TRUE(s.words.empty());
}

TEST(WordRealign, LogsEachReplacedWord) {
  auto s = segment("你好世界", {"你好", "世介"});
  ::testing::internal::CaptureStdout();
  apply_word_corrections(s);
  // The whole output is compared, so the unchanged "你好" must log nothing. The 7 is the id that
  // segment() sets.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AI校正] word 纠错: '世介' → '世界' (segment 7)\n");
}

}  // namespace
}  // namespace quorle::ai
