/*
 * Checks the splitting of long subtitle segments by fixed rules, without a model. A segment is
 * built from words one second long, split under a maximum length, and the pieces are compared by
 * their words, times, new ids and the maps back to the source segment. The final tests go through
 * the JSON entry point and the result writer, where field order, error prefixes and null values
 * matter.
 */
#include "ai/rule_split.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ai/split_prompt.h"

namespace quorle::ai {
namespace {

// One segment of one-second words from a space-separated text.
Segment english(std::uint64_t id, const std::string& text, double end = 100) {
  Segment s;
  s.id = id;
  s.text = text;
  // The end is set apart from the words. The default of 100 lies far beyond the last word of the
  // test texts, which shows whether a last piece takes its end from the segment or from its last
  // word.
  s.end = end;
  std::istringstream in(text);
  std::string t;
  double at = 0;
  while (in >> t) {
    Word w;
    w.text = t;
    w.word = t;
    w.start = at;
    w.end = at + 1;
    at += 1;
    s.words.push_back(w);
  }
  return s;
}

// Each piece as its words joined by one space.
std::vector<std::string> texts(const std::vector<Segment>& segments) {
  // Built from the words and not from the segment's own text, so a wrong division of the words
  // cannot hide behind a correct text.
  std::vector<std::string> out;
  for (const auto& s : segments) {
    std::string t;
    for (const auto& w : s.words) {
      if (!t.empty()) t += ' ';
      t += word_text(w);
    }
    out.push_back(t);
  }
  return out;
}

TEST(RuleSplit, Cuts) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    std::uint32_t max;
    V want;
  };
  // With a maximum of 5, the word that crosses the limit still belongs to the piece, so twelve
  // words give six and six. In the dinner sentence the crossing word is "we", but the cut moves
  // back to before "and", leaving three words and then six. A conjunction that opens the text,
  // like "So", causes no cut.
  const Case cases[] = {
      {"a b c d e", 5, {"a b c d e"}},  // exactly max stays whole
      {"a b c d e f", 5, {"a b c d e f"}},  // one over: closes at the crossing word, the only piece
      {"a b c d e f g h i j k l", 5, {"a b c d e f", "g h i j k l"}},
      {"I went home and then we ate dinner together", 5, {"I went home", "and then we ate dinner together"}},
      {"So a b c d e f g h i j k", 5, {"So a b c d e", "f g h i j k"}},
      {"a b c d e f But g h", 5, {"a b c d e f", "But g h"}},
      {"a b c d e f g and h", 5, {"a b c d e f", "g and h"}},  // among the last two: no candidate
      {"a b c d e f and, g h", 5, {"a b c d e f", "and, g h"}},
  };
  for (const auto& c : cases) {
    auto r = split_segments_by_rules({english(9, c.text)}, c.max);
    EXPECT_EQ(texts(r.segments), c.want) << c.text;
    // Only a segment that really became two or more pieces is entered under its source id; one
    // left whole has no entry.
    EXPECT_EQ(r.pieces_by_source.count(9), c.want.size() >= 2 ? 1u : 0u) << c.text;
    // The pieces follow each other without overlap; the last ends with the segment.
    for (std::size_t i = 0; i + 1 < r.segments.size(); ++i)
      EXPECT_EQ(r.segments[i].end, r.segments[i + 1].start) << c.text << " piece " << i;
    // The default end given to english(), not the end of the last word.
    EXPECT_EQ(r.segments.back().end, 100) << c.text;
  }
}

TEST(RuleSplit, CjkTextIgnoresConjunctions) {
  // Units: 2 + 1 + 2 crosses 3 at the third word; a conjunction cut would have made "你们" a piece.
  auto r = split_segments_by_rules({english(1, "你们 and 我们 都是 好人 and 大家 好")}, 3);
  // The second piece closes at 好人, where 2 + 2 passes 3. In the third, "and" and 大家 make exactly 3
  // and 好 crosses, so it again has three words.
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[0].words.size(), 3u);
  EXPECT_EQ(r.segments[1].words.size(), 2u);
  EXPECT_EQ(r.segments[2].words.size(), 3u);
}

TEST(RuleSplit, RenumbersAndKeepsTimes) {
  // Nine words of text, far over the maximum of 3, but with no word list there is nothing to
  // divide, so the segment passes through whole.
  Segment wordless;
  wordless.id = 40;
  wordless.text = "a very long text without any words at all";
  auto r = split_segments_by_rules({english(70, "a b"), wordless, english(50, "a b c d e f g h", 42.5)}, 3);
  ASSERT_EQ(r.segments.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(r.segments[i].id, i);
  EXPECT_EQ(r.segments[1], (Segment{1, wordless.text, 0, 0, {}}));
  // Maps each new id to the id of the segment it came from. The eight words of segment 50 cross
  // the maximum at the fourth word and give two pieces, ids 2 and 3.
  EXPECT_EQ((std::map<std::uint64_t, std::uint64_t>{{0, 70}, {1, 40}, {2, 50}, {3, 50}}), r.source_by_id);
  EXPECT_EQ(r.segments[2].start, 0);
  EXPECT_EQ(r.segments[3].start, 4);  // its own first word
  EXPECT_EQ(r.segments[2].end, 4);    // where the next piece begins
  EXPECT_EQ(r.segments[3].end, 42.5);
  ASSERT_EQ(r.pieces_by_source.size(), 1u);
  EXPECT_EQ(r.pieces_by_source.at(50).size(), 2u);
}

TEST(RuleSplit, SplitSubtitleReplyAndErrors) {
  auto r = split_subtitle_segments(records::to_text(std::vector<Segment>{english(3, "I went home and then we ate dinner together", 9)}), 5);
  ASSERT_TRUE(r.ok()) << r.error();
  // Counts the segments that were divided, not the pieces: one sentence became two segments here.
  EXPECT_EQ(r->split_count, 1u);
  const std::string json = split_result_json(*r);
  // Fields are in a fixed order, not sorted by key. The first piece ends at 3.0, where "and"
  // begins.
  EXPECT_TRUE(json.starts_with(
      R"({"segments":[{"id":0,"text":"I went home","start":0.0,"end":3.0,"words":[{"text":"I","word":"I","start":0.0,"end":1.0,"confidence":null,"probability":null,"punctuation":null},)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(}]}],"split_count":1})")) << json;

  // An empty list is valid JSON and has its own message, while trailing characters or an object
  // instead of an array are reported as parse failures.
  EXPECT_EQ(split_subtitle_segments("[]", 5).error(), "Segments is empty");
  auto bad = split_subtitle_segments("[]x", 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse segments: ")) << bad.error();
  EXPECT_TRUE(split_subtitle_segments("{}", 5).error().starts_with("Failed to parse segments: "));
}

TEST(RuleSplit, ResultWritesAbsentAndNonFiniteAsNull) {
  Segment s = english(0, "a");
  // With the text removed and `word` kept, the output shows that the two are written independently
  // and that one does not fill in for the other.
  s.words[0].text.reset();
  // JSON has no way to write infinity, so the writer has to put null in its place.
  s.start = std::numeric_limits<double>::infinity();
  const auto json = split_result_json(SplitResult{{s}, 0});
  EXPECT_NE(json.find(R"("start":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"([{"text":null,"word":"a")"), std::string::npos) << json;
}

}  // namespace
}  // namespace quorle::ai
