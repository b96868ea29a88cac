#include "alignment/anchors.h"

#include <gtest/gtest.h>

#include <random>

#include "alignment/similarity.h"

namespace quorle::alignment {
namespace {

// A segment of `text` whose words are `words` (absent when empty), each 0.2 s.
Segment seg(const std::string& text, const std::vector<std::string>& words = {}) {
  Segment s;
  s.text = text;
  if (!words.empty()) {
    s.words.emplace();
    for (std::size_t i = 0; i < words.size(); ++i) s.words->push_back({words[i], 0.2 * i, 0.2 * (i + 1), {}});
  }
  return s;
}

// One word per character of the text.
Segment chars(const std::string& text) {
  std::vector<std::string> words;
  for (auto& u : split_match_units(text)) words.push_back(u);
  return seg(text, words);
}

std::vector<SentenceAnchor> anchors_of(const std::string& manuscript, const std::vector<Segment>& segments) {
  return find_sentence_anchors(split_manuscript_sentences(manuscript), segments,
                               collect_transcript_words(segments).segment_word_offsets);
}

TEST(SentenceAnchors, MeansOverTheFirstFourUnits) {
  const struct {
    const char* name;
    const char* manuscript;
    std::vector<Segment> segments;
    std::vector<SentenceAnchor> want;
  } cases[] = {
      {"two units, divisor 2", "甲乙", {chars("丙甲乙")}, {{0, 1, 1.0}}},
      {"ten units, first four", "甲乙丙丁戊己庚辛壬癸", {chars("子甲乙丙丁丑")}, {{0, 1, 1.0}}},
      {"three of four", "甲乙丙丁", {chars("子甲乙丙戊")}, {{0, 1, 0.75}}},
      {"below 0.6", "甲乙丙丁", {chars("甲乙子丑")}, {}},
      // The comparison never reaches into the next segment and still divides by 4.
      {"cut at the segment end", "甲乙丙丁", {chars("子丑甲乙"), chars("丙丁寅卯")}, {}},
      {"equal means: the earlier", "甲乙丙丁", {chars("子甲乙丙戊"), chars("甲乙丙己")}, {{0, 1, 0.75}}},
      {"a greater mean later wins", "甲乙丙丁", {chars("子甲乙丙戊"), chars("甲乙丙丁")}, {{0, 5, 1.0}}},
      {"numerals compare as digits", "三个", {chars("3个")}, {{0, 0, 1.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(anchors_of(c.manuscript, c.segments), c.want) << c.name;
}

TEST(SentenceAnchors, SearchStartsAtThePreviousAnchorSegment) {
  // 子丑寅卯 finds nothing and leaves the start at segment 1; 甲乙 anchors
  // there again at an earlier position than 丙丁 did.
  std::vector<Segment> segments{chars("丙丁戊己"), chars("甲乙丙丁"), chars("戊己")};
  EXPECT_EQ(anchors_of("丙丁。甲乙丙丁。子丑寅卯。甲乙。戊己。", segments),
            (std::vector<SentenceAnchor>{{0, 0, 1.0}, {1, 4, 1.0}, {3, 4, 1.0}, {4, 8, 1.0}}));
  // With the start past every segment nothing more anchors.
  EXPECT_EQ(anchors_of("甲乙", {}), std::vector<SentenceAnchor>{});
}

TEST(SentenceAnchors, WordOfTheAnchorUnit) {
  // A segment without words anchors at its first-word offset: the next word.
  std::vector<Segment> wordless{chars("子丑"), seg("甲乙丙丁"), chars("戊己")};
  EXPECT_EQ(anchors_of("甲乙丙丁", wordless), (std::vector<SentenceAnchor>{{0, 2, 1.0}}));

  // Words of several units, a word without units (counted once), and unit
  // positions past the words' own units mapped by proportion.
  std::vector<Segment> s{seg("甲乙，丙丁戊己庚", {"甲乙", "，", "丙"})};
  EXPECT_EQ(anchors_of("乙", s), (std::vector<SentenceAnchor>{{0, 0, 1.0}}));
  // The text's units are 甲乙丙丁戊己庚; the words give the list 0 0 1 2, by
  // position, so 丙 (position 2) falls on the comma word.
  EXPECT_EQ(anchors_of("丙", s), (std::vector<SentenceAnchor>{{0, 1, 1.0}}));
  EXPECT_EQ(anchors_of("丁", s), (std::vector<SentenceAnchor>{{0, 2, 1.0}}));
  EXPECT_EQ(anchors_of("戊", s), (std::vector<SentenceAnchor>{{0, 1, 1.0}}));  // 4 / 7 * 3 = 1.71
  EXPECT_EQ(anchors_of("庚", s), (std::vector<SentenceAnchor>{{0, 2, 1.0}}));  // 6 / 7 * 3 = 2.57
}

// The anchor search written down plainly: every sentence scores every unit
// position from the previous anchor's segment on, in text order.
std::vector<SentenceAnchor> plain_anchors(const std::vector<ManuscriptSentence>& sentences,
                                          const std::vector<Segment>& segments) {
  const auto seg_units = units_of_segment_texts(segments);
  const auto offsets = collect_transcript_words(segments).segment_word_offsets;
  std::vector<SentenceAnchor> out;
  std::size_t first = 0;
  for (std::size_t k = 0; k < sentences.size(); ++k) {
    const Units& units = sentences[k].units;
    const std::size_t d = std::min<std::size_t>(4, units.size());
    if (first >= segments.size() || d == 0) continue;
    std::optional<std::pair<std::size_t, SentenceAnchor>> best;
    for (std::size_t s = first; s < segments.size(); ++s)
      for (std::size_t p = 0; p < seg_units[s].size(); ++p) {
        double sum = 0;
        for (std::size_t j = 0; j < std::min(d, seg_units[s].size() - p); ++j)
          sum += text_similarity(units[j], seg_units[s][p + j]);
        const double mean = sum / static_cast<double>(d);
        if (mean >= 0.6 && (!best || mean > best->second.score)) best = {s, {k, offsets[s] + p, mean}};
      }
    if (!best) continue;
    out.push_back(best->second);
    first = best->first;
  }
  return out;
}

TEST(SentenceAnchors, SearchAgreesWithThePlainScan) {
  // Characters alike in part (kana 0.95, full-width case 0.9), so means fall
  // between the thresholds; one word per character.
  const std::vector<std::string> alphabet{"甲", "乙", "丙", "カ", "か", "Ａ", "ａ"};
  std::mt19937 rng(13);
  auto text = [&](std::size_t max) {
    std::string t;
    for (std::size_t n = rng() % (max + 1); n > 0; --n) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    std::string manuscript;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) manuscript += text(6) + "。";
    std::vector<Segment> segments(rng() % 6);
    for (auto& s : segments) s = chars(text(8));
    const auto sentences = split_manuscript_sentences(manuscript);
    EXPECT_EQ(find_sentence_anchors(sentences, segments, collect_transcript_words(segments).segment_word_offsets),
              plain_anchors(sentences, segments))
        << round << " " << manuscript;
  }
}

TEST(DtwAlignment, PathsAndEmptyWindows) {
  const std::vector<Units> words{{"甲"}, {"乙", "丙"}, {}, {"丁"}, {"戊"}};
  const struct {
    const char* name;
    Units units;
    std::size_t from, to;
    std::vector<DtwStep> want;
  } cases[] = {
      {"exact", {"甲", "乙", "丙"}, 0, 2, {{0, 0, 1.0}, {1, 1, 1.0}, {2, 1, 1.0}}},
      {"one unit takes the first", {"丙"}, 0, 2, {{0, 0, 0.0}}},
      {"skipped word", {"乙", "丁"}, 1, 4, {{0, 1, 1.0}, {1, 3, 1.0}}},
      {"window past the words", {"戊"}, 4, 99, {{0, 4, 1.0}}},
      {"from equals to", {"甲"}, 1, 1, {}},
      {"no units in the window", {"甲"}, 2, 3, {}},
      {"no sentence units", {}, 0, 5, {}},
      {"from past the words", {"甲"}, 7, 9, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dtw_align_sentences(c.units, words, c.from, c.to), c.want) << c.name;
}

TEST(DtwAlignment, StepsMoveForwardOnRandomInput) {
  std::mt19937 rng(7);
  const Units alphabet{"甲", "乙", "丙", "丁", "3", "三", "ab", "abc"};
  auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
  for (int round = 0; round < 200; ++round) {
    Units units(1 + rng() % 6);
    for (auto& u : units) u = pick();
    std::vector<Units> words(1 + rng() % 6);
    for (auto& w : words) w.resize(rng() % 3);
    for (auto& w : words)
      for (auto& u : w) u = pick();
    auto steps = dtw_align_sentences(units, words, 0, words.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i == 0) continue;
      EXPECT_LT(steps[i - 1].unit_index, steps[i].unit_index);
      EXPECT_LE(steps[i - 1].word_index, steps[i].word_index);
    }
    bool any_units = false;
    for (auto& w : words) any_units = any_units || !w.empty();
    if (!any_units) {
      EXPECT_TRUE(steps.empty());
      continue;
    }
    // Every path starts with the first unit at the window's first unit.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0].unit_index, 0u);
    std::size_t first_word = 0;
    while (words[first_word].empty()) ++first_word;
    EXPECT_EQ(steps[0].word_index, first_word);
  }
}

// A table past the bound is searched in a band around the diagonal: the path
// of a sentence that is its window word for word is still found whole, and a
// sentence far longer than its window still gets a path from the first unit
// on. (Both tables would be over 300 MB of costs.)
TEST(DtwAlignment, TablesPastTheBoundAlignInABand) {
  std::mt19937 rng(11);
  const Units alphabet{"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛"};
  auto text = [&](std::size_t n) {
    Units u(n);
    for (auto& x : u) x = alphabet[rng() % alphabet.size()];
    return u;
  };
  auto one_unit_words = [](const Units& u) {
    std::vector<Units> words;
    for (const auto& x : u) words.push_back({x});
    return words;
  };

  const Units same = text(6500);
  const auto steps = dtw_align_sentences(same, one_unit_words(same), 0, same.size());
  ASSERT_EQ(steps.size(), same.size());
  for (std::size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(steps[i], (DtwStep{i, i, 1.0})) << i;

  const Units sentence = text(40'000), window = text(1000);
  const auto long_steps = dtw_align_sentences(sentence, one_unit_words(window), 0, window.size());
  ASSERT_FALSE(long_steps.empty());
  EXPECT_EQ(long_steps.front().unit_index, 0u);
  EXPECT_EQ(long_steps.front().word_index, 0u);
  for (std::size_t i = 1; i < long_steps.size(); ++i) {
    EXPECT_LT(long_steps[i - 1].unit_index, long_steps[i].unit_index);
    EXPECT_LE(long_steps[i - 1].word_index, long_steps[i].word_index);
  }
}

}  // namespace
}  // namespace quorle::alignment
