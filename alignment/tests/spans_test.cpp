/*
 * Compares the span scorer and the sentence search with slow, plain versions on random input, then
 * fixes the edge cases in tables. A span is a half-open range of words given to one sentence.
 * Anchors tie sentences to words, the search divides the words of each run among its sentences,
 * and a separate step hands leftover gaps to untimed sentences. Seeds are fixed, so a failing
 * round can be repeated.
 */
#include "alignment/spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "alignment/similarity.h"

namespace quorle::alignment {
namespace {

// The score of a sentence over the words [from, to), written down as plainly
// as it is defined: one full edit-distance table per span.
double plain_span_score(const Units& units, const std::vector<Units>& word_units, std::size_t from, std::size_t to) {
  if (units.empty()) return 0;
  Units t;
  // `to` may lie past the last word; the span then simply ends with the words.
  for (std::size_t w = from; w < std::min(to, word_units.size()); ++w) t.insert(t.end(), word_units[w].begin(), word_units[w].end());
  if (t.empty()) return 0;
  const std::size_t n = units.size(), m = t.size();
  std::vector<std::vector<double>> D(n + 1, std::vector<double>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) D[i][0] = static_cast<double>(i);
  for (std::size_t j = 0; j <= m; ++j) D[0][j] = static_cast<double>(j);
  // Replacing a unit costs 1 minus the similarity, so "apple" for "aple" costs 0.2 while a missing
  // or extra unit costs 1.
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      D[i][j] = std::min({D[i - 1][j] + 1, D[i][j - 1] + 1, D[i - 1][j - 1] + 1 - text_similarity(units[i - 1], t[j - 1])});
  // Divides by the longer side: two units against three with one extra give 1 - 1/3, about 0.67.
  return std::clamp(1 - D[n][m] / static_cast<double>(std::max(n, m)), 0.0, 1.0);
}

// The segmentation search of one run over [0, L), plainly: every candidate
// span scored from scratch.
SpanList plain_single_run(const std::vector<ManuscriptSentence>& sentences, const std::vector<Units>& word_units) {
  SpanList spans(sentences.size());
  const std::size_t L = word_units.size(), t = sentences.size();
  const double none = -std::numeric_limits<double>::infinity();
  // best[k][q] is the highest total for the first k sentences laid over exactly the words [0, q),
  // and back[k][q] is where the k-th of them starts. Minus infinity marks a state that cannot be
  // reached.
  std::vector<std::vector<double>> best(t + 1, std::vector<double>(L + 1, none));
  std::vector<std::vector<std::optional<std::size_t>>> back(t + 1, std::vector<std::optional<std::size_t>>(L + 1));
  best[0][0] = 0;
  for (std::size_t k = 0; k < t; ++k) {
    // Leaves one word for each later sentence: with 10 words and 3 sentences the first may end at
    // 8 at most.
    const std::size_t u = sentences[k].units.size(), last_end = L - t + k + 1;
    for (std::size_t p = 0; p <= L; ++p) {
      if (best[k][p] == none || p + (t - k) > L) continue;
      std::vector<std::size_t> ends;
      for (std::size_t q = p + 1; q <= std::min(p + 2 * u + 6, last_end); ++q) ends.push_back(q);
      // The farthest end is tried even beyond the window; otherwise a long run could not be
      // covered. One sentence of one unit over 20 words tries the ends 1 to 8 and then 20.
      if (p + 2 * u + 6 < last_end) ends.push_back(last_end);
      for (auto q : ends) {
        const double v = plain_span_score(sentences[k].units, word_units, p, q) + best[k][p];
        // Strictly greater, so on equal totals the earliest start stays. The results are compared
        // for equality, so the tie rule matters.
        if (v > best[k + 1][q]) {
          best[k + 1][q] = v;
          back[k + 1][q] = p;
        }
      }
    }
  }
  // Starts from the last word, since the sentences together must cover the whole run.
  std::size_t q = L;
  for (std::size_t k = t; k >= 1 && back[k][q]; --k) {
    spans[k - 1] = SentenceSpan{*back[k][q], q};
    q = *back[k][q];
  }
  for (std::size_t k = 0; k < t; ++k) {
    // Three words per unit, but 5 for a sentence of one unit: 1 unit gives 5, 2 give 6, 4 give 12.
    // Words cut off here go to no sentence.
    const std::size_t u = sentences[k].units.size(), cap = 3 * u < 6 ? 5 : 3 * u;
    if (spans[k] && spans[k]->end_word - spans[k]->first_word > cap) spans[k]->end_word = spans[k]->first_word + cap;
  }
  return spans;
}

// The length runs from 0 to `max`, so callers that need a unit add one themselves. Plain
// remainders of mt19937 give the same values with every standard library, which the standard's
// distributions do not promise.
Units random_units(std::mt19937& rng, const Units& alphabet, std::size_t max) {
  Units u(rng() % (max + 1));
  for (auto& x : u) x = alphabet[rng() % alphabet.size()];
  return u;
}

TEST(SpanScorer, AgreesWithThePlainScoreOnRandomInput) {
  struct Case {
    const char* what;
    Units alphabet;
    std::size_t max_units;  // of the sentence
  };
  const Case cases[] = {
      // Units whose similarities are not whole numbers, so the sums round.
      {"fractions", {"apple", "aple", "3.5", "3", "カ", "か", "Ａ", "ａ", "三", "中", " ", "ab", "abcd"}, 8},
      // Similarities of 0 and 1 only (三 and 3 alike): the bit-vector table, in
      // one block and across several.
      {"whole numbers", {"甲", "乙", "丙", "三", "3", " "}, 8},
      {"whole numbers, long sentences", {"甲", "乙", "丙", "三", "3", " "}, 200},
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    for (int round = 0; round < 300; ++round) {
      std::vector<Units> words(1 + rng() % 12);
      // Long sentences get words of up to 30 units, so the spans grow long as well.
      for (auto& w : words) w = random_units(rng, c.alphabet, c.max_units > 8 ? 30 : 3);
      Units units = random_units(rng, c.alphabet, c.max_units);
      if (units.empty()) units.push_back("中");
      SpanScorer scorer(words);
      scorer.set_sentence(units);
      const std::size_t from = rng() % words.size();
      const std::size_t count = 1 + rng() % (words.size() + 2);  // may run past the words
      // Entry i scores the words from `from` up to and including from + i. Entries past the last
      // word must repeat the score of the span that ends there.
      const auto ends = scorer.ends_after(from, count);
      ASSERT_EQ(ends.size(), count);
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_NEAR(ends[i], plain_span_score(units, words, from, from + i + 1), 1e-12)
            << c.what << " " << round << " end " << i;
      // `from` is a valid index, so the divisor is at least 1 and the span holds at least one
      // word.
      const std::size_t end = from + 1 + rng() % (words.size() - from);
      // Here the end is fixed and the start moves: entry i scores [from + i, end).
      const auto starts = scorer.starts_before(from, end);
      ASSERT_EQ(starts.size(), end - from);
      for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_NEAR(starts[i], plain_span_score(units, words, from + i, end), 1e-12)
            << c.what << " " << round << " start " << i;
    }
  }
}

TEST(SentenceTimes, SearchAgreesWithThePlainSearch) {
  // Similarities of 0 and 1 only: sums are exact, so the spans must be equal.
  // One round in three the words share no unit with the sentences at all.
  const Units alphabet{"甲", "乙", "丙", "丁"}, other{"子", "丑"};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<ManuscriptSentence> sentences(1 + rng() % 5);
    for (auto& s : sentences) {
      s.units = random_units(rng, alphabet, 4);
      if (s.units.empty()) s.units.push_back("甲");
    }
    // At least one word per sentence, as the plain search requires; single words may still have no
    // units.
    std::vector<Units> words(sentences.size() + rng() % 30);
    for (auto& w : words) w = random_units(rng, round % 3 == 0 ? other : alphabet, 2);
    EXPECT_EQ(assign_sentence_times(sentences.size(), {}, words.size(), sentences, words),
              plain_single_run(sentences, words))
        << round;
  }
}

TEST(SentenceTimes, AHugeRunWithoutAnchorsTilesItsWordsInOrder) {
  // Too long to search whole (sentences x words): searched in pieces, every
  // sentence still gets words, in order, none shared.
  const Units alphabet{"甲", "乙", "丙", "丁", "戊", "己"};
  std::mt19937 rng(9);
  std::vector<ManuscriptSentence> sentences(700);
  for (auto& s : sentences) {
    s.units = random_units(rng, alphabet, 6);
    if (s.units.empty()) s.units.push_back("甲");
  }
  std::vector<Units> words(7'000);
  for (auto& w : words) w = random_units(rng, alphabet, 2);
  const auto spans = assign_sentence_times(sentences.size(), {}, words.size(), sentences, words);
  // Holds the end of the previous span. Gaps between spans are accepted, since the caps may leave
  // some, but an overlap or a step back fails.
  std::size_t end = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    ASSERT_TRUE(spans[k]) << k;
    EXPECT_GE(spans[k]->first_word, end) << k;
    EXPECT_LT(spans[k]->first_word, spans[k]->end_word) << k;
    end = spans[k]->end_word;
  }
  EXPECT_LE(end, words.size());
}

// The sentences hold only 甲 and the words below only 乙, so each span scores 0. The expected spans
// then show just the rules for ties, borders and caps.
std::vector<ManuscriptSentence> sentences_with_units(std::vector<std::size_t> counts) {
  std::vector<ManuscriptSentence> out;
  for (auto n : counts) {
    ManuscriptSentence s;
    s.units.assign(n, "甲");
    out.push_back(s);
  }
  return out;
}

std::vector<Units> words_of(std::size_t n) { return std::vector<Units>(n, Units{"乙"}); }

using S = SentenceSpan;
constexpr std::nullopt_t no = std::nullopt;

// In the leading run, sentences 0 and 1 share words 0 to 5. All totals are equal, so the earliest
// start wins and the first sentence gets one word, the second the other five. The last sentence
// runs from its anchor at 6 to the end.
TEST(SentenceTimes, AnchorsRunsAndCaps) {
  const struct {
    const char* name;
    std::vector<std::size_t> units;
    std::size_t words;
    // Each anchor gives the sentence, the word it starts on and a score, which decides between two
    // anchors of the same sentence.
    std::vector<SentenceAnchor> anchors;
    SpanList want;
  } cases[] = {
      {"no words", {2, 2}, 0, {{0, 0, 1.0}}, {no, no}},
      {"short run split by length", {2, 1, 3}, 2, {}, {S{0, 1}, S{1, 2}, no}},
      {"one unit capped at 5", {1}, 20, {}, {S{0, 5}}},
      {"four units capped at 12", {4}, 20, {}, {S{0, 12}}},
      {"higher score of one sentence wins", {3, 3}, 10, {{0, 0, 0.7}, {0, 5, 0.9}}, {S{5, 6}, S{6, 10}}},
      {"equal scores: the first stays", {3, 3}, 10, {{0, 0, 0.8}, {0, 5, 0.8}}, {S{0, 1}, S{1, 10}}},
      {"an anchor going back is dropped", {3, 3, 3}, 12, {{0, 4, 1}, {1, 2, 1}, {2, 8, 1}},
       {S{4, 5}, S{5, 8}, S{8, 12}}},
      {"an equal word index forms no run", {3, 3, 3}, 12, {{0, 4, 1}, {1, 4, 1}}, {no, S{4, 5}, S{5, 12}}},
      {"leading run", {3, 3, 3}, 12, {{2, 6, 1}}, {S{0, 1}, S{1, 6}, S{6, 12}}},
      {"anchor on word 0 of a later sentence", {3, 3}, 6, {{1, 0, 1}}, {no, S{0, 6}}},
      {"anchored past the last word", {3}, 6, {{0, 6, 1}}, {no}},
  };
  for (const auto& c : cases) {
    auto sentences = sentences_with_units(c.units);
    EXPECT_EQ(assign_sentence_times(sentences.size(), c.anchors, c.words, sentences, words_of(c.words)), c.want)
        << c.name;
  }
}

TEST(SentenceTimes, SentencesWithoutUnitsGetNothing) {
  auto sentences = sentences_with_units({2, 0, 2});
  auto spans = assign_sentence_times(3, {}, 8, sentences, words_of(8));
  EXPECT_TRUE(spans[0] && spans[2]);
  EXPECT_FALSE(spans[1]);
  // The gap between its neighbours must not be given to the sentence without units either.
  fill_unmatched_gaps(sentences, spans, 8);
  EXPECT_FALSE(spans[1]);
}

// A gap goes whole to the first untimed sentence in it: words 10 to 13 all go to the second
// sentence and the third gets none. No cap applies here, as two units take the ten words from 30
// to 40.
TEST(UnmatchedGaps, FirstUntimedSentenceTakesTheGap) {
  const struct {
    const char* name;
    SpanList spans;
    std::size_t words;
    SpanList want;
  } cases[] = {
      {"two between", {S{4, 10}, no, no, S{14, 20}}, 20, {S{4, 10}, S{10, 14}, no, S{14, 20}}},
      {"after the last", {S{20, 30}, no}, 40, {S{20, 30}, S{30, 40}}},
      {"after the last at the end", {S{20, 40}, no}, 40, {S{20, 40}, no}},
      {"before the first", {no, S{6, 9}}, 9, {S{0, 6}, S{6, 9}}},
      {"before the first at 0", {no, S{0, 9}}, 9, {no, S{0, 9}}},
      {"touching neighbours", {S{0, 5}, no, S{5, 9}}, 9, {S{0, 5}, no, S{5, 9}}},
      {"nothing timed", {no, no}, 9, {no, no}},
  };
  for (const auto& c : cases) {
    // A copy, because the gaps are filled in place and the table is const.
    auto spans = c.spans;
    // Two units each, so that no sentence is passed over for having none.
    fill_unmatched_gaps(sentences_with_units(std::vector<std::size_t>(spans.size(), 2)), spans, c.words);
    EXPECT_EQ(spans, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorle::alignment
