/*
 * Checks, on small hand-made transcripts, how a manuscript is laid over timed words. Aligning
 * yields one timed segment per manuscript sentence, while correcting keeps the transcript's
 * segments and changes only their words. The helpers build segments whose times follow from
 * character positions, so an expected time can be worked out by counting characters. Further down,
 * the step that rebuilds one segment and the overlap count are tested directly, without a
 * manuscript. The tests share no state and can run in any order.
 */
#include "alignment/matching.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace quorle::alignment {
namespace {

struct W {
  std::string text;
  double start, end;
};

// Joins the word texts without spaces and takes the segment's times from the first and last word.
// The word list exists even when `words` is empty, which is a different state from a Segment whose
// list was never set.
Segment seg_of(const std::vector<W>& words) {
  Segment s;
  // Must come before the loop: push_back through `s.words` needs the optional to hold a vector.
  s.words.emplace();
  for (const auto& w : words) {
    s.text += w.text;
    s.words->push_back({w.text, w.start, w.end, 0.5f});
  }
  // front() and back() are undefined on an empty vector, so an empty list gets the times 0 and 0.
  s.start = words.empty() ? 0 : words.front().start;
  s.end = words.empty() ? 0 : words.back().end;
  return s;
}

// One word per character of `text`, each `step` seconds long, from `start`.
Segment char_words(const std::string& text, double start = 0, double step = 0.2) {
  std::vector<W> words;
  // Decoding to code points keeps a character of several bytes in one word; walking the bytes
  // would split 今 into three.
  for (char32_t c : text::decode(text)) {
    std::string s;
    text::append_utf8(s, c);
    words.push_back({s, start, start + step});
    // The sum is built up by adding, so later times carry rounding: three steps of 0.2 give
    // slightly more than 0.6. Tests on such times therefore compare with a tolerance.
    start += step;
  }
  return seg_of(words);
}

// Distinct ideographs: the k-th of a block.
std::string ideograph(char32_t base, std::size_t k) {
  std::string s;
  text::append_utf8(s, base + static_cast<char32_t>(k));
  return s;
}

// Ends each text with a bar, so one string shows the number of segments as well as their texts:
// "甲|乙|" is two segments, "甲乙|" is one.
std::string texts(const ManuscriptMatchResult& r) {
  std::string out;
  for (const auto& s : r.segments) out += s.text + "|";
  return out;
}

// The first row breaks two rules at once, an empty manuscript and a transcript without words, and
// expects the manuscript's error. That fixes the order of the checks for both functions.
TEST(ManuscriptMatching, ErrorsInTheirOrder) {
  Segment wordless;
  wordless.text = "今天";
  Segment empty_words = wordless;
  // An existing but empty word list must count the same as no list at all.
  empty_words.words.emplace();
  const struct {
    const char* name;
    const char* manuscript;
    std::vector<Segment> segments;
    const char* lines_error;
    const char* correction_error;  // null: succeeds
  } cases[] = {
      {"empty manuscript, no words", "", {wordless}, "文稿为空或无有效内容", "文稿为空或无有效内容"},
      {"punctuation only", "。，！ \n", {char_words("今天")}, "文稿为空或无有效内容", "文稿为空或无有效内容"},
      {"no words", "今天", {wordless, empty_words}, "转录结果不包含词级时间戳", "转录结果不包含词级时间戳"},
      {"no segments", "今天", {}, "转录结果不包含词级时间戳", "转录结果不包含词级时间戳"},
      {"unrelated", "子丑寅卯", {char_words("今天天气很好")}, "无法对齐文稿和转录结果", nullptr},
  };
  for (const auto& c : cases) {
    auto lines = align_manuscript_to_transcript(c.manuscript, c.segments);
    ASSERT_FALSE(lines.ok()) << c.name;
    EXPECT_EQ(lines.error(), c.lines_error) << c.name;
    auto corrected = correct_transcript_by_manuscript(c.manuscript, c.segments);
    // Only the unrelated text separates the two functions: with no character in common, aligning
    // fails but correcting still returns a result.
    if (c.correction_error) {
      ASSERT_FALSE(corrected.ok()) << c.name;
      EXPECT_EQ(corrected.error(), c.correction_error) << c.name;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(corrected.ok()) << c.name << ": " << corrected.error();
    }
  }
}

// The full stops split the manuscript but are absent from the line texts. Six characters of 0.2 s
// put the border at 1.2 s, and five more end the second line at 2.2 s.
TEST(ManuscriptLines, SentencesTimedByTheirWords) {
  auto r = align_manuscript_to_transcript("今天天气很好。我们去公园。", {char_words("今天天气很好我们去公园")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->confidence, 1.0);
  ASSERT_EQ(r->segments.size(), 2u);
  const auto& a = r->segments[0];
  const auto& b = r->segments[1];
  EXPECT_EQ(a.text, "今天天气很好");
  EXPECT_EQ(a.start, 0.0);
  EXPECT_NEAR(a.end, 1.2, 1e-9);
  EXPECT_EQ(a.words->size(), 6u);
  EXPECT_FALSE(a.speaker_id);
  EXPECT_EQ(b.text, "我们去公园");
  EXPECT_NEAR(b.start, 1.2, 1e-9);
  EXPECT_NEAR(b.end, 2.2, 1e-9);
  EXPECT_EQ(b.words->front().word, "我");
  EXPECT_EQ(b.words->front().confidence, 0.5f);
}

TEST(ManuscriptLines, WellCoveredSentencesEndAtTheirLastMatch) {
  // 7 of 10 units matched: the line ends at the last matched word.
  auto seven = align_manuscript_to_transcript("甲乙丙丁戊己庚辛壬癸", {char_words("甲乙丙丁戊己庚子丑寅")});
  ASSERT_TRUE(seven.ok()) << seven.error();
  ASSERT_EQ(seven->segments.size(), 1u);
  EXPECT_EQ(seven->segments[0].words->size(), 7u);
  EXPECT_NEAR(seven->confidence, 0.7, 1e-12);

  // 6 of 10: from the first match on, until a pause of a second.
  Segment six = char_words("甲乙丙丁戊己子丑");
  Segment after = char_words("寅卯", 2.6);  // 1.0 s after 丑 ends at 1.6
  // Both parts go into one segment, so it is the pause between words that ends the line, not a
  // segment border.
  six.words->insert(six.words->end(), after.words->begin(), after.words->end());
  six.text += after.text;
  auto r = align_manuscript_to_transcript("甲乙丙丁戊己庚辛壬癸", {six});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(r->segments[0].words->size(), 8u);
  EXPECT_NEAR(r->segments[0].end, 1.6, 1e-9);
}

TEST(ManuscriptLines, LongLastWordsAndShortPauses) {
  // 乙 lasts two seconds: cut to 0.15 s, then run on to 丙 at 10.9.
  auto r = align_manuscript_to_transcript(
      "甲乙。丙丁。", {seg_of({{"甲", 9.0, 9.5}, {"乙", 10.0, 12.0}, {"丙", 10.9, 11.2}, {"丁", 11.2, 11.5}})});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0].end, 10.9);
  // The last word is stretched together with its line, so the two ends stay equal.
  EXPECT_EQ(r->segments[0].words->back().end, 10.9);
  EXPECT_EQ(r->segments[1].start, 10.9);

  // Pauses of 0.5 s close; 1.0 s and overlaps stay.
  auto g = align_manuscript_to_transcript(
      "甲乙。丙丁。戊己。庚辛。", {seg_of({{"甲", 0, 0.5}, {"乙", 0.5, 1.0}, {"丙", 1.5, 2.0}, {"丁", 2.0, 2.5},
                                          {"戊", 3.5, 4.0}, {"己", 4.0, 4.5}, {"庚", 4.2, 4.8}, {"辛", 4.8, 5.0}})});
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->segments.size(), 4u);
  // Line by line: 1.0 moves up to the next start at 1.5; 2.5 stays, a full second before 3.5; 4.5
  // stays although the next line starts at 4.2; the last line has no successor and keeps 5.0.
  const double ends[] = {1.5, 2.5, 4.5, 5.0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(g->segments[i].end, ends[i]) << i;
}

TEST(ManuscriptLines, SentenceWithoutSpanGivesNoLine) {
  // 甲 and 乙 anchor on words 0 and 1; 乙 and 丙 share one word, so 丙 gets
  // nothing, and the gap between 乙 and 戊己 is empty.
  auto r = align_manuscript_to_transcript("甲。乙。丙。戊己。", {char_words("甲乙戊己")});
  ASSERT_TRUE(r.ok()) << r.error();
  // Four sentences give three segments: the one without words is left out, not returned empty.
  EXPECT_EQ(texts(*r), "甲|乙|戊己|");
}

TEST(ManuscriptCorrection, WordsTakeTheManuscriptText) {
  auto r = correct_transcript_by_manuscript("今天天气很好。", {char_words("今天天汽很好")});
  ASSERT_TRUE(r.ok()) << r.error();
  // Confidence is not the share of equal characters: 汽 differs from 气, so five of six agree, and
  // the result is still 1.0.
  EXPECT_EQ(r->confidence, 1.0);
  ASSERT_EQ(r->segments.size(), 1u);
  const auto& s = r->segments[0];
  EXPECT_EQ(s.text, "今天天气很好");
  ASSERT_EQ(s.words->size(), 6u);
  EXPECT_EQ((*s.words)[3].word, "气");
  // Only the text is replaced. The fourth word keeps its own time, from 3 x 0.2 s, and its own
  // confidence.
  EXPECT_NEAR((*s.words)[3].start, 0.6, 1e-9);
  EXPECT_NEAR((*s.words)[3].end, 0.8, 1e-9);
  EXPECT_EQ((*s.words)[3].confidence, 0.5f);
}

TEST(ManuscriptCorrection, WithoutAnchorsOneRunOverAllWords) {
  // The first four units mean 0.5: no anchor, yet the sentence is aligned.
  auto r = correct_transcript_by_manuscript("子丑丙丁戊", {char_words("甲乙丙丁戊")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(texts(*r), "子丑丙丁戊|");
  // Three of the five units agree, a mean of 0.6, which lies above the limit of 0.35 tested below.
  EXPECT_EQ(r->confidence, 1.0);
}

TEST(ManuscriptCorrection, AcceptanceByMeanAndCoverage) {
  // n units of which the first `matched` are the transcript's own characters:
  // the diagonal path gives n steps and a mean of matched / n.
  auto run = [](std::size_t n, std::size_t matched) {
    std::string manuscript, transcript;
    for (std::size_t k = 0; k < n; ++k) {
      manuscript += ideograph(0x4E00, k);
      // The two blocks start 0x1000 apart and k stays below 50, so a replaced character cannot
      // turn up elsewhere in the manuscript and match by chance.
      transcript += k < matched ? ideograph(0x4E00, k) : ideograph(0x5E00, k);
    }
    auto r = correct_transcript_by_manuscript(manuscript, {char_words(transcript)});
    // ASSERT_TRUE would not compile here, since it returns nothing from a lambda that returns a
    // double. A failed call yields -1.0 instead, which equals neither expected value.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->confidence : -1.0;
  };
  EXPECT_EQ(run(20, 7), 1.0);   // mean 0.35: every word rewritten
  EXPECT_EQ(run(50, 17), 0.0);  // mean 0.34: nothing changes

  // Five of ten units meet a word: coverage 0.5 is enough, 0.4 is not.
  auto five = correct_transcript_by_manuscript("甲乙丙丁戊己庚辛壬癸", {char_words("甲乙丙丁戊")});
  auto four = correct_transcript_by_manuscript("甲乙丙丁戊己庚辛壬癸", {char_words("甲乙丙丁")});
  ASSERT_TRUE(five.ok() && four.ok());
  EXPECT_EQ(five->confidence, 1.0);
  EXPECT_EQ(four->confidence, 0.0);
}

TEST(ManuscriptCorrection, UnmatchedWordsDropAndSegmentsKeepTheirShape) {
  Segment first = char_words("甲乙丙丁");
  first.speaker_id = "A";
  Segment second = char_words("子丑寅卯", 1.0);
  Segment wordless;
  wordless.text = "无词";
  wordless.start = 3;
  auto r = correct_transcript_by_manuscript("甲乙丙。", {first, second, wordless});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 3u);
  // 丁 has no unit left and disappears; its time goes to nobody.
  EXPECT_EQ(r->segments[0].text, "甲乙丙");
  EXPECT_EQ(r->segments[0].words->size(), 3u);
  // The segment keeps its own end of 0.8 s although its last remaining word, 丙, ends at 0.6 s.
  EXPECT_NEAR(r->segments[0].end, 0.8, 1e-9);
  EXPECT_EQ(r->segments[0].speaker_id, "A");
  // Every word of the second segment emptied: copied unchanged.
  EXPECT_EQ(r->segments[1], second);
  EXPECT_EQ(r->segments[2], wordless);
  // The first segment scores 3 of 4 words, the other two score 0, and the mean runs over all three
  // segments: 0.75 / 3 = 0.25.
  EXPECT_DOUBLE_EQ(r->confidence, 0.75 / 3);
}

// Each row pairs a segment's own words with one replacement per word. An unset replacement keeps
// the word, an empty string drops it. In the numerals row 三个苹果 is compared as 3个苹果, which contains
// 3个, so the replacement is refused as a fragment and scores nothing.
TEST(ManuscriptCorrection, WordTextsAndJoins) {
  using R = std::optional<std::string>;
  const struct {
    const char* name;
    std::vector<std::string> own;
    std::vector<R> replacements;
    std::string text;  // "" : the segment comes back unchanged
    double score;
  } cases[] = {
      {"a fragment does not shorten a word", {"北京大学"}, {"大学"}, "北京大学", 0.0},
      {"a longer text replaces", {"北京大学"}, {"北京大学校"}, "北京大学校", 1.0},
      {"ASCII replaces without the substring test", {"5G网络"}, {"5G"}, "5G", 1.0},
      {"numerals compare as digits", {"三个苹果"}, {"3个"}, "三个苹果", 0.0},
      {"an ASCII text replaces a CJK word", {"三个"}, {"3"}, "3", 1.0},
      {"a repeat is cut", {"好", "的"}, {"好的", "的"}, "好的", 1.0},
      {"the transcript's own repeat stays", {"好的", "的"}, {"好的", "的"}, "好的的", 1.0},
      {"empty drops the word", {"嗯", "好"}, {"", R{}}, "好", 0.0},
      {"all dropped: unchanged", {"嗯", "啊"}, {"", ""}, "", 0.0},
      {"GPU 加速", {"GPU", "加速"}, {R{}, R{}}, "GPU 加速", 0.0},
      {"3 个", {"3", "个"}, {R{}, R{}}, "3 个", 0.0},
      {"中文 abc", {"中文", "abc"}, {R{}, R{}}, "中文 abc", 0.0},
      {"你好世界", {"你好", "世界"}, {R{}, R{}}, "你好世界", 0.0},
      {"hello world", {"hello", "world"}, {R{}, R{}}, "hello world", 0.0},
      {"only white space: unchanged", {" "}, {R{}}, "", 0.0},
  };
  for (const auto& c : cases) {
    Segment in;
    in.speaker_id = "S";
    in.start = 1;
    in.end = 2;
    // Differs from every joined text in the table, so a rebuilt segment cannot be mistaken for one
    // that came back unchanged.
    in.text = "original";
    in.words.emplace();
    for (const auto& w : c.own) in.words->push_back({w, 1, 2, {}});
    auto out = rebuild_segment(in, c.replacements);
    if (c.text.empty()) {
      // Compares the whole segment, words and times included, not just the text.
      EXPECT_EQ(out.segment, in) << c.name;
    } else {
      EXPECT_EQ(out.segment.text, c.text) << c.name;
      EXPECT_EQ(out.segment.speaker_id, "S") << c.name;
      EXPECT_EQ(out.segment.start, 1.0) << c.name;
    }
    EXPECT_EQ(out.score, c.score) << c.name;
  }
}

// 的 takes three bytes in UTF-8 but counts as 1. Where several overlaps fit, the longest counts:
// 今天天 and 天天气 share 天 as well as 天天, and the answer is 2.
TEST(ManuscriptCorrection, SuffixPrefixOverlapCountsCharacters) {
  EXPECT_EQ(suffix_prefix_overlap("好的", "的"), 1u);
  EXPECT_EQ(suffix_prefix_overlap("今天天", "天天气"), 2u);
  EXPECT_EQ(suffix_prefix_overlap("abc", "abc"), 3u);
  EXPECT_EQ(suffix_prefix_overlap("abc", "xyz"), 0u);
  EXPECT_EQ(suffix_prefix_overlap("", "a"), 0u);
}

}  // namespace
}  // namespace quorle::alignment
