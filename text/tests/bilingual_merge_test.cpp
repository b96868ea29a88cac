/*
 * Checks that translated segments are matched to source segments by an identity key, that the two
 * texts are joined one above the other, and that content parts are read one text at a time. Merged
 * segments are compared as whole JSON, so fields that should stay untouched are checked too.
 */
#include "text/bilingual_merge.h"

#include <gtest/gtest.h>

#include "text/content_parts.h"

namespace {

using namespace quorle::text;

// s must be valid JSON, as the parse result is dereferenced unchecked.
Json j(const char* s) { return *quorle::json::parse(s); }
std::vector<Json> list(const char* s) { return j(s).get<std::vector<Json>>(); }

// The first usable key wins: an integer index, then id, then start and end with three decimals. An
// index above the signed 64-bit range is not used, so that segment falls back to its times.
TEST(SegmentIdentityKey, Table) {
  const struct {
    const char* segment;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"index":3,"id":7,"start":1,"end":2})", "index:3"},
      {R"({"index":-2})", "index:-2"},
      {R"({"index":"3","id":7})", "id:7"},
      {R"({"index":3.0,"id":7})", "id:7"},  // an integer is written without a fraction
      {R"({"index":18446744073709551615,"start":1,"end":2.5})", "time:1.000:2.500"},
      {R"({"start":0.0004,"end":1.0005})", "time:0.000:1.000"},
      {R"({"start":1})", std::nullopt},
      {R"({"start":"1","end":2})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_identity_key(j(c.segment)), c.key) << c.segment;
}

TEST(JoinBilingualText, Table) {
  const struct {
    const char* top;
    const char* bottom;
    const char* out;
  } cases[] = {
      {"Hello", "你好", "Hello\n你好"}, {" Hello ", "\t你好\n", "Hello\n你好"},
      {"same", " same ", "same"},       {"top", "", "top"},
      {"", "bottom", "bottom"},         {"", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_bilingual_text(c.top, c.bottom), c.out) << c.top << "|" << c.bottom;
}

// The translations are out of order. Index 1 comes twice in top and the later text wins. Id 9 has
// a blank top and a number as bottom, so its own text is used instead, as with the segment without
// a key, whose third line is dropped. The segment from 5 to 6 has equal translations and shows one
// line.
TEST(MergeBilingualSegmentTexts, MatchesTranslationsByIdentity) {
  auto source = list(R"([
    {"index":1,"text":"one","start":0,"end":1,"extra":true},
    {"index":3,"text":"three"},
    {"text":"第一行\n second \nthird"},
    {"id":9,"text":"fallback top\nfallback bottom"},
    {"start":5,"end":6,"text":"same"},
    42,
    "text"
  ])");
  auto top = list(R"([
    {"index":3,"text":"Three"},
    {"index":1,"text":"first one"},
    {"index":1,"text":"One"},
    {"id":9,"text":"   "},
    {"start":5.0,"end":6.0,"text":"Same"},
    {"text":"no key"}
  ])");
  auto bottom = list(R"([
    {"index":1,"text":"一"},
    {"index":3,"text":"三"},
    {"id":9,"text":7},
    {"start":5,"end":6,"text":" Same "}
  ])");
  auto out = merge_bilingual_segment_texts(source, top, bottom);
  EXPECT_EQ(Json(out), j(R"([
    {"index":1,"text":"One\n一","start":0,"end":1,"extra":true},
    {"index":3,"text":"Three\n三"},
    {"text":"第一行\nsecond"},
    {"id":9,"text":"fallback top\nfallback bottom"},
    {"start":5,"end":6,"text":"Same"},
    42,
    "text"
  ])"));
  EXPECT_EQ(source[0]["text"], "one");  // the inputs stay as they were
}

TEST(MergeBilingualSegmentTexts, SegmentWithoutTextGetsTheTranslations) {
  auto out = merge_bilingual_segment_texts(list(R"([{"index":0},{"index":1,"text":5}])"),
                                           list(R"([{"index":0,"text":"a"}])"), list(R"([{"index":1,"text":"b"}])"));
  EXPECT_EQ(Json(out), j(R"([{"index":0,"text":"a"},{"index":1,"text":"b"}])"));
}

// text is tried first, then content, then value, and the first string found settles it: an empty
// text gives nothing even when content is filled.
TEST(NextContentPartText, Table) {
  const struct {
    const char* parts;
    std::vector<std::string> texts;
  } cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image"},{"text":"b"}])", {"a", "b"}},
      {R"([{"text":"","content":"c"}])", {}},
      {R"([{"text":5,"content":"c"}])", {"c"}},
      {R"([{"content":null,"value":"v"},{"value":1}])", {"v"}},
      {R"([{"text":"  x  "}])", {"  x  "}},
      {R"(["a","b",null,[{"text":"x"}]])", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    Json parts = j(c.parts);
    std::vector<std::string> got;
    std::size_t pos = 0;
    while (auto t = next_content_part_text(parts, pos)) got.push_back(*t);
    EXPECT_EQ(got, c.texts) << c.parts;
    // The scan must reach the end even when the last parts hold no text.
    EXPECT_EQ(pos, parts.size()) << c.parts;
  }
}

}  // namespace
