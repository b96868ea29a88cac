/*
 * Checks the small measuring and trimming helpers used on lines and words when subtitles are
 * split. Texts are measured in units and reduced to their content characters, words are joined
 * into a sentence, and a word is cut into characters that share its time. The last test covers
 * conversion to the timestamp form. The helper w() builds the words, leaving the optional scores
 * for a test to set.
 */
#include "ai/split_measures.h"

#include <gtest/gtest.h>

#include "ai/word_steps.h"

namespace quorle::ai {
namespace {

// The text and the `word` are passed separately because the functions under test treat them
// differently when one is absent or empty.
Word w(std::optional<std::string> text, std::optional<std::string> word, double start = 0, double end = 0) {
  Word x;
  x.text = std::move(text);
  x.word = std::move(word);
  x.start = start;
  x.end = end;
  return x;
}

TEST(SplitMeasures, LineLengthUnits) {
  // Without CJK, words count and hyphens separate them, giving 4 for "state-of-the-art". With CJK,
  // each character other than white space counts, punctuation included: "Hello 世界" is 5 + 2. The
  // result is never below 1 in these rows, even for an empty line.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 1},          {"   ", 1},  {"state-of-the-art", 4}, {"你好，世界", 5}, {"Hello 世界", 7},
      {"a b c", 3},     {"a\u3000b", 2} /* CJK text, and the ideographic space is white space */, {"-", 1},
  };
  for (auto [text, units] : cases) EXPECT_EQ(line_length_units(text), units) << text;
}

TEST(SplitMeasures, ContentCharacters) {
  // The single quote ‘ is dropped here while the double quote “ in the next list is kept, so
  // quotes are not treated as one class. The cast prints a failing character as its code point.
  for (char32_t c : {U'，', U'、', U':', U'@', U' ', U'\u3000', U'‘', U'·'}) EXPECT_FALSE(is_content_char(c)) << int(c);
  for (char32_t c : {U'7', U'a', U'“', U'「', U'…', U'—', U'～'}) EXPECT_TRUE(is_content_char(c)) << int(c);
  EXPECT_EQ(content_text("Hello, world!"), "Helloworld");
  EXPECT_EQ(content_text("你好，世界。"), "你好世界");
}

TEST(SplitMeasures, WordTextPrefersPresentText) {
  // An empty text is present and therefore wins; only an absent one lets `word` answer.
  EXPECT_EQ(word_text(w("", "你好")), "");
  EXPECT_EQ(word_text(w(std::nullopt, "你好")), "你好");
  EXPECT_EQ(word_text(w(std::nullopt, std::nullopt)), "");
}

TEST(SplitMeasures, SentenceFromWords) {
  auto empty = sentence_from_words({}, 3, std::nullopt);
  EXPECT_EQ(empty.start, 0);
  EXPECT_EQ(empty.end, 0);
  auto s = sentence_from_words({w("Hello", "Hello", 1, 2), w("world.", "world.", 2, 3)}, 7, 9.5);
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.text, "Hello world.");
  EXPECT_EQ(s.start, 1);
  EXPECT_EQ(s.end, 9.5);  // the given end, though the last word ends at 3
  // Without a given end the sentence ends with its last word.
  EXPECT_EQ(sentence_from_words({w("a", "a", 1, 2)}, 0, std::nullopt).end, 2);
}

TEST(SplitMeasures, TrailingEnumerationComma) {
  struct Case {
    std::optional<std::string> text, word;
    std::optional<std::string> want_text, want_word;
  };
  const Case cases[] = {
      {std::nullopt, "我们、", std::nullopt, "我们"},
      {"我们、", "我们、", "我们、", "我们"},  // only `word` loses it
      {"我们", "我们", "我们", "我们"},
  };
  for (const auto& c : cases) {
    Segment s;
    // Two commas show that the whole trailing run is removed from the segment text, not just one
    // character.
    s.text = "我们、、";
    s.words = {w(c.text, c.word)};
    auto out = trim_trailing_enumeration_comma(s);
    EXPECT_EQ(out.text, "我们");
    EXPECT_EQ(out.words[0].text, c.want_text);
    EXPECT_EQ(out.words[0].word, c.want_word);
  }
}

TEST(SplitMeasures, WordIntoCharactersSharesTheSpan) {
  // The characters come from the text, not from "x". Two seconds over four characters give 0.5
  // each, so the second starts at 1.5.
  auto chars = split_word_into_chars(w("你好世界", "x", 1.0, 3.0));
  ASSERT_EQ(chars.size(), 4u);
  EXPECT_EQ(chars[1].text, "好");
  EXPECT_EQ(chars[1].word, "好");
  EXPECT_DOUBLE_EQ(chars[1].start, 1.5);
  EXPECT_DOUBLE_EQ(chars[3].end, 3.0);
  // A reversed span gives zero-length characters at the start.
  auto reversed = split_word_into_chars(w("ab", "ab", 2.0, 1.0));
  EXPECT_EQ(reversed[1].start, 2.0);
  EXPECT_EQ(reversed[1].end, 2.0);
  EXPECT_EQ(split_word_into_chars(w("a", "a", 1, 2)).size(), 1u);
}

TEST(WordSteps, TimestampTakesProbabilityBeforeConfidence) {
  auto word = w(std::nullopt, "你好", 1, 2);
  word.probability = 0.9;
  word.confidence = 0.5;
  word.punctuation = "。";
  // The timestamp holds a float, so the comparison needs 0.9f; the double 0.9 is a different
  // value.
  EXPECT_EQ(word_level_to_timestamp(word).confidence, 0.9f);
  // The punctuation field is not appended to the word.
  EXPECT_EQ(word_level_to_timestamp(word).word, "你好");
  word.probability.reset();
  EXPECT_EQ(word_level_to_timestamp(word).confidence, 0.5f);
  word.confidence.reset();
  // With neither score set the confidence stays absent instead of becoming zero.
  EXPECT_EQ(word_level_to_timestamp(word).confidence, std::nullopt);
  EXPECT_EQ(trim_word_text({" hi\u3000", 1, 2, 0.5f}).word, "hi");
}

}  // namespace
}  // namespace quorle::ai
