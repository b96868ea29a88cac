/*
 * Checks the steps that choose which subtitle lines are sent for proper noun correction and how
 * they are grouped. English words are extracted with byte offsets, lines mixing such words with
 * ideographs become candidates with their neighbours as context, and candidates are packed into
 * batches by word count. The helpers build minimal segments and candidates so that a table row
 * needs only texts or weights. The last test covers the JSON form of the segments.
 */
#include "ai/proper_nouns.h"
#include "ai/segment_values.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

// Drops the offsets so the table below can compare spelling alone.
std::vector<std::string> word_texts(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& w : extract_english_words(s)) out.push_back(w.text);
  return out;
}

TEST(EnglishWords, WhereWordsStartAndStop) {
  // A word starts at an ASCII letter, so "3D" gives "D" and the leading hyphens of "--x" are lost.
  // Once started it also takes digits, dots, apostrophes, hyphens and underscores, and a final dot
  // stays: "end." keeps it. The é ends "caf" because it is not ASCII.
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"第3集 2024 你好", {}},
      {"GPT-4o 和 Node.js", {"GPT-4o", "Node.js"}},
      {"the end.", {"the", "end."}},
      {"3D", {"D"}},
      {"café", {"caf"}},
      {"don't e-mail v2.5 snake_case", {"don't", "e-mail", "v2.5", "snake_case"}},
      {"--x", {"x"}},
      {"it's.", {"it's."}},
      {"a,b(c)", {"a", "b", "c"}},
      {"U.S. 大选", {"U.S."}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_texts(c.text), c.words) << c.text;
}

TEST(EnglishWords, OffsetsAreBytes) {
  // The two ideographs before the word take three bytes each, so the seven letters run from 6 to
  // 13, with the end exclusive.
  EXPECT_EQ(extract_english_words("中文ChatGPT中文"), (std::vector<EnglishWord>{{"ChatGPT", 6, 13}}));
  EXPECT_EQ(extract_english_words("Hello, world"),
            (std::vector<EnglishWord>{{"Hello", 0, 5}, {"world", 7, 12}}));
  // A word running to the end of the text ends there.
  EXPECT_EQ(extract_english_words("用 chat gbt"), (std::vector<EnglishWord>{{"chat", 4, 8}, {"gbt", 9, 12}}));
}

std::vector<SubtitleSegment6> lines(std::initializer_list<const char*> texts) {
  std::vector<SubtitleSegment6> out;
  // The id is read from the size before the push, so it equals the line's position.
  for (const char* t : texts) out.push_back({out.size(), t, 0, 1, {}});
  return out;
}

TEST(ProperNounCandidates, LinesMixingEnglishAndIdeographs) {
  // A line needs both an English word and an ideograph. Kana, Hangul and full-width punctuation do
  // not count as ideographs, so "カメラ OK" is refused, while "日本の camera" passes because of 日本.
  struct Case {
    const char* text;
    bool candidate;
  } cases[] = {
      {"我们用 ChatGPT 写代码", true}, {"Hello world", false}, {"你好世界", false},
      {"第3集", false},                {"U.S. 大选", true},     {"カメラ OK", false},
      {"한국 OK", false},              {"日本の camera", true}, {"，OK。", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collect_proper_noun_candidates(lines({c.text})).size(), c.candidate ? 1u : 0u) << c.text;
}

TEST(ProperNounCandidates, ContextIsTwoLinesEachSideUntouched) {
  auto segs = lines({"A", "  B ", "C 用 AI", "", "E", "F"});
  auto got = collect_proper_noun_candidates(segs);
  ASSERT_EQ(got.size(), 1u);
  // The fields are the lines before, the line itself, the lines after and the position in the
  // list. The blank line still uses up one of the two context places, and the spaces around "B"
  // are kept.
  EXPECT_EQ(got[0], (ProperNounCandidate{{"A", "  B "}, "C 用 AI", {"", "E"}, 2}));

  // Edges of the list, and indexes counted over the whole list.
  segs = lines({" 用 AI ", "x", "y", "再用 GPT"});
  got = collect_proper_noun_candidates(segs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ProperNounCandidate{{}, " 用 AI ", {"x", "y"}, 0}));
  EXPECT_EQ(got[1], (ProperNounCandidate{{"x", "y"}, "再用 GPT", {}, 3}));
  EXPECT_EQ(collect_proper_noun_candidates(lines({"只用 AI"}))[0], (ProperNounCandidate{{}, "只用 AI", {}, 0}));
}

// A candidate whose line has `weight` English words (0 stands for none).
ProperNounCandidate weighing(std::size_t weight, std::uint64_t index) {
  // The ideograph alone makes a line without English words; a weight of 2 gives "中 w w".
  std::string t = "中";
  for (std::size_t i = 0; i < weight; ++i) t += " w";
  return {{}, t, {}, index};
}

TEST(ProperNounBatches, ClosedBeforeTenWordsAreExceeded) {
  // A batch closes when the next candidate would take it past ten, so 3 + 4 + 3 fills one exactly
  // and the following 1 opens another. A candidate heavier than ten is not divided but gets a
  // batch to itself. Zero words weigh as one, which is why eleven such lines give batches of ten
  // and one.
  struct Case {
    std::vector<std::size_t> weights;
    std::vector<std::vector<std::uint64_t>> batches;  // candidate indexes
    std::vector<std::uint64_t> word_counts;
  } cases[] = {
      {{3, 4, 3, 1}, {{0, 1, 2}, {3}}, {10, 1}},
      {{10, 1}, {{0}, {1}}, {10, 1}},
      {{5, 5, 1}, {{0, 1}, {2}}, {10, 1}},
      {{12, 1}, {{0}, {1}}, {12, 1}},
      {{1, 12, 1}, {{0}, {1}, {2}}, {1, 12, 1}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}}, {10, 1}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ProperNounCandidate> in;
    // The index is taken before the push, so candidates are numbered 0, 1, 2 in the order of the
    // weights.
    for (auto w : c.weights) in.push_back(weighing(w, in.size()));
    auto got = batch_proper_noun_candidates(in);
    std::vector<std::vector<std::uint64_t>> indexes;
    std::vector<std::uint64_t> counts;
    for (const auto& b : got) {
      indexes.emplace_back();
      for (const auto& cand : b.candidates) indexes.back().push_back(cand.index);
      counts.push_back(b.word_count);
    }
    EXPECT_EQ(indexes, c.batches) << ::testing::PrintToString(c.weights);
    EXPECT_EQ(counts, c.word_counts) << ::testing::PrintToString(c.weights);
  }
}

TEST(ProperNounSegmentValues, KeysSortedWordsWithSixKeys) {
  SubtitleSegment6 s{4, "用 AI", 1.5, 2, {{"AI", std::nullopt, 1.5, 2, 0.5, std::nullopt}}};
  auto v = subtitle_segments_to_values({s});
  ASSERT_EQ(v.size(), 1u);
  // Absent values are written as null rather than left out, so the word object has all six keys,
  // and whole seconds keep their decimal point as 2.0.
  EXPECT_EQ(json::dump(v[0]),
            R"({"end":2.0,"id":4,"start":1.5,"text":"用 AI","words":[{"confidence":0.5,"end":2.0,"probability":null,)"
            R"("start":1.5,"text":"AI","word":null}]})");
}

}  // namespace
}  // namespace quorle::ai
