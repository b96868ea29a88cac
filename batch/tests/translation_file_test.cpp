/*
 * Checks how translated segments become SRT and JSON files, how side paths, language names and the
 * source language guess are worked out, and how segments travel into hot-word records and back.
 * Segments enter as JSON literals, so wrongly typed fields and values that are not objects can be
 * tried beside good ones. Only the JSON file test touches the disk, inside a temporary folder; the
 * others compare returned values.
 */
#include "batch/translation_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "batch/translation_hot_words.h"
#include "testing/fixtures.h"

namespace quorle::batch {
namespace {

using json::Json;

// The text must be valid JSON, since the parse result is dereferenced without a check.
Json parsed(const char* text) { return *json::parse(text); }

std::vector<Json> values(const char* array) {
  const Json a = parsed(array);
  return std::vector<Json>(a.begin(), a.end());
}

// A blank line stands between blocks but not after the last, so the first case ends in a single
// line break after "zwei".
TEST(TranslationResultFiles, SrtBlocksFromSegmentValues) {
  const struct {
    const char* segments;
    const char* srt;
  } cases[] = {
      {R"([{"start":0,"end":1.5,"text":"一"},{"start":1.5,"end":3,"text":"二\nzwei"}])",
       "1\n00:00:00,000 --> 00:00:01,500\n一\n\n2\n00:00:01,500 --> 00:00:03,000\n二\nzwei\n"},
      {"[]", ""},
      // Times and texts of another kind count as 0 and "".
      {R"([{"start":"1.5","end":2,"text":7},"odd"])",
       "1\n00:00:00,000 --> 00:00:02,000\n\n\n2\n00:00:00,000 --> 00:00:00,000\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(translation_srt_text(values(c.segments)), c.srt) << c.segments;
}

TEST(TranslationResultFiles, JsonHoldsTheValuesAsGiven) {
  testing::TempDir dir;
  const std::string srt = (dir / "a.srt").string(), json_path = (dir / "a.json").string();
  const auto segments = values(R"([{"start":"1.5","end":2,"text":"x","index":3}])");
  ASSERT_TRUE(write_batch_translation_outputs({{segments, srt, json_path}}).ok());
  const Json doc = parsed(testing::read_file(json_path).c_str());
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_TRUE(doc["generated_at"].is_string());
  // The string start and the extra index key must survive: the fallbacks to 0 and "" belong to the
  // SRT text alone.
  EXPECT_EQ(doc["segments"], Json(segments));

  // A target that cannot be replaced stops the run before any file moves.
  std::filesystem::create_directories(dir / "b.json");
  // The order of the pairs matters: a folder sits at the first pair's JSON path, so the later
  // c.srt must not appear.
  auto r = write_batch_translation_outputs({{{}, srt, (dir / "b.json").string()}, {{}, (dir / "c.srt").string(),
                                                                                   (dir / "c.json").string()}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("写入 JSON 文件失败: ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "c.srt"));
}

// In the third path the last dot belongs to the folder a.srt.d, so the suffix goes on the end of
// the name.
TEST(TranslationFileNames, SidePathsChangeOnlyTheFinalExtension) {
  const struct {
    const char* path;
    const char* upper;
  } cases[] = {
      {"/p/transcriptions/talk.srt.srt", "/p/transcriptions/talk.srt_1.srt"},
      {"/p/x.json/transcriptions/clip.json", "/p/x.json/transcriptions/clip_1.json"},
      {"/p/a.srt.d/clip", "/p/a.srt.d/clip_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(bilingual_side_path(c.path, "_1"), c.upper) << c.path;
}

TEST(TranslationLanguages, SourceGuessAndDisplayNames) {
  const struct {
    const char* srt;
    const char* language;
  } guesses[] = {
      {"1\n00:00:00,000 --> 00:00:01,000\n123 ... !?\n", "zh"},
      {"1\n00:00:00,000 --> 00:00:01,000\nHello there\n", "en"},
      {"1\n00:00:00,000 --> 00:00:01,000\nHello，there\n", "zh"},
  };
  // Digits and ASCII punctuation alone give "zh", and one full-width comma between English words
  // is enough for "zh" too.
  for (const auto& g : guesses) EXPECT_EQ(detect_srt_source_language(g.srt), g.language) << g.srt;
  // Codes match exactly, so "zh-CN" and "ZH" come back unchanged, as does the empty code.
  for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
           {"zh", "中文"}, {"en", "英文"}, {"vi", "越南语"}, {"zh-CN", "zh-CN"}, {"ZH", "ZH"}, {"", ""}})
    EXPECT_EQ(language_display_name(code), name) << code;
}

TEST(TranslationHotWords, SegmentValuesBecomeRecordsAndComeBackWithTheirKeys) {
  const auto given = values(R"([
    {"id":9,"index":3,"text":"a","start":1,"end":2,"speaker":"S1",
     "words":[{"word":"w","start":1,"end":1.5},{"text":"t","word":"u","start":1.5,"end":2,"confidence":0.5}]},
    {"index":7,"text":"b","start":"x"},
    {"id":1.0,"index":-2},
    "odd"])");
  const auto records = subtitle_segments_from_json(given);
  ASSERT_EQ(records.size(), 4u);
  // A usable id wins, then a usable index, then the zero-based position: neither 1.0 nor -2
  // serves, so the third segment gets 2.
  const std::uint64_t ids[] = {9, 7, 2, 3};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].id, ids[i]) << i;
  EXPECT_EQ(records[1].start, 0.0);
  EXPECT_EQ(records[0].words[0].text, "w");  // a word without a text shows its word
  EXPECT_EQ(records[0].words[1].confidence, 0.5);

  std::vector<SubtitleSegment7> returned(5);
  for (std::size_t i = 0; i < returned.size(); ++i) {
    // Five segments come back for four given, so the fifth reuses the last record's id, 3.
    returned[i].id = records[std::min<std::size_t>(i, 3)].id;
    returned[i].text = fmt::format("T{}", i);
  }
  returned[0].words = {WordLevel7{std::nullopt, "w", 1, 1.5, std::nullopt, 0.25, std::nullopt}};
  const auto merged = merge_hot_word_output(returned, given);
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0]["speaker"], "S1");
  EXPECT_EQ(merged[0]["id"], 9);
  EXPECT_EQ(merged[0]["index"], 9);
  // Returned words replace the given list as a whole: two words went in, one comes out, and its
  // missing confidence is written as null.
  EXPECT_EQ(merged[0]["words"],
            parsed(R"([{"text":"w","word":"w","start":1.0,"end":1.5,"confidence":null,"probability":0.25}])"));
  EXPECT_EQ(merged[1]["id"], 7);
  EXPECT_EQ(merged[1]["index"], 7);
  EXPECT_EQ(merged[1]["text"], "T1");
  // Without returned words the given ones stay; a value that is not an
  // object, and a returned segment beyond the given ones, start empty.
  EXPECT_FALSE(merged[1].contains("words"));
  EXPECT_EQ(merged[3], parsed(R"({"id":3,"index":3,"start":0.0,"end":0.0,"text":"T3"})"));
  EXPECT_EQ(merged[4]["text"], "T4");
  EXPECT_EQ(merged[4].size(), 5u);
}

}  // namespace
}  // namespace quorle::batch
