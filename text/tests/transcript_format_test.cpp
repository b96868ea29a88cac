/*
 * Runs format_transcribe_result over whole segments and its public helpers over single strings.
 * One test compares a long Chinese transcript with a stored result; the others build tiny segments
 * to isolate one rule each: language choice, options, commas beside fillers, edge punctuation and
 * percentages. Expected end times matter as much as texts, because gap closing runs for languages
 * without a text pass too.
 */
#include "text/transcript_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "text/line_records.h"
#include "text/recogniser_cleanup.h"
#include "text/tests/words_fixture.h"

namespace {

using namespace quorle::text;
using quorle::FrontendSegment;
using quorle::FrontendWord;
using quorle::Segment;
using quorle::SubtitleSegment4;
using quorle::WordLevel4;
using quorle::json::Json;
using quorle::text::testing::segment_of;
using quorle::text::testing::texts_of;
namespace records = quorle::records;
namespace fs = std::filesystem;

// Binary mode keeps line ends as stored, so the comparison is byte for byte. A file that can't be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kGolden = fs::path(QUORLE_SOURCE_DIR) / "text/tests/golden";

// The golden output is regenerated with QUORLE_UPDATE_GOLDEN=1 and reviewed by eye.
TEST(FormatTranscribeResult, ChineseGolden) {
  auto in = records::from_value<std::vector<FrontendSegment>>(*quorle::json::parse(read_file(kGolden / "zh_transcript.in.json")));
  ASSERT_TRUE(in) << in.error();
  auto out = segments_to_frontend(format_transcribe_result(segments_from_frontend(*in), " ZH-cn ", std::nullopt));
  // The added line feed makes the stored file end in a newline, so it has to be part of the
  // compared text as well.
  const std::string got = records::to_text(out, quorle::json::Style::Indented) + "\n";
  // The temporary stream closes at the end of this statement, before the file is read back below,
  // so an updating run compares against what it has just written.
  if (std::getenv("QUORLE_UPDATE_GOLDEN")) std::ofstream(kGolden / "zh_transcript.out.json", std::ios::binary) << got;
  EXPECT_EQ(got, read_file(kGolden / "zh_transcript.out.json"));
}

TEST(FormatTranscribeResult, LanguageClassesAndOptions) {
  // Segment a spans 0 to 2 s and b starts at 2.5 s. The half-second gap lets one fixture show both
  // the text passes and gap closing, which moves a's end to 2.5.
  auto run = [](const std::string& lang, std::optional<Json> opts = std::nullopt) {
    auto a = segment_of({"嗯", "用iPhone"}, "嗯 用iPhone");
    auto b = segment_of({"好"}, "好");
    b.start = 2.5;
    b.end = 3.5;
    return format_transcribe_result({a, b}, lang, opts);
  };
  for (const char* zh : {" ZH-cn ", "auto", "中文", "cn-x"}) EXPECT_EQ(run(zh)[0].text, "用 iPhone") << zh;
  // A bare z and zh with an underscore don't count as Chinese, so their text stays as it was.
  for (const char* other : {"z", "zh_cn", "fr"}) {
    auto out = run(other);
    EXPECT_EQ(out[0].text, "嗯 用iPhone") << other;
    EXPECT_EQ(out[0].end, 2.5) << other;  // gaps still close
  }
  // A limit of 300 ms is below the 500 ms gap, so the end stays at 2.0. The space between 嗯 and 用
  // still goes, since no option controls that step.
  auto off = run("zh", Json::parse(R"({"removeInterjections":false,"addSpaceBetweenEnglishAndCjk":false,"plyingupGapMs":300})"));
  EXPECT_EQ(off[0].text, "嗯用iPhone");
  EXPECT_EQ(off[0].end, 2.0);
  // Values of the wrong kind are ignored one by one: a string for a flag, a fraction or a negative
  // number for the gap, an array for the whole object. The defaults then apply.
  for (const char* opts : {R"({"removeInterjections":"no","plyingupGapMs":300.0})", R"({"plyingupGapMs":-5})", "[1]"}) {
    auto on = run("zh", Json::parse(opts));
    EXPECT_EQ(on[0].text, "用 iPhone") << opts;
    EXPECT_EQ(on[0].end, 2.5) << opts;
  }
}

// The recogniser's commas next to a removed filler stay where filler removal
// keeps them, and then read as every other comma of the Chinese path does.
TEST(FormatTranscribeResult, CommasBesideARemovedFillerStay) {
  // A comma inside the filler's own word leaves with it, while one that is a separate word or
  // belongs to a neighbour stays. Two surviving commas become two spaces in the formatted text.
  const struct {
    std::vector<std::string> words;
    const char* without_fillers;  // what filler removal alone makes of the words
    const char* formatted;
  } cases[] = {
      {{"的", "代码", "，", "嗯", "，", "大概"}, "的代码，，大概", "的代码  大概"},
      {{"的", "代码，", "嗯，", "大概"}, "的代码，大概", "的代码 大概"},
      {{"的", "代码，", "嗯", "，大概"}, "的代码，，大概", "的代码  大概"},
      {{"的", "代码，", "大概"}, "的代码，大概", "的代码 大概"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& w : c.words) text += w;
    const auto seg = segment_of(c.words, text);
    const std::string name = c.words[1] + "/" + c.words[2];
    EXPECT_EQ(remove_filler_words({seg})[0].text, c.without_fillers) << name;
    const auto out = format_transcribe_result({seg}, "zh", std::nullopt);
    ASSERT_EQ(out.size(), 1u) << name;
    EXPECT_EQ(out[0].text, c.formatted) << name;
  }
}

TEST(FormatTranscribeResult, EnglishAndJapaneseEdges) {
  // The lone comma and the blank word vanish from the list, and there. loses its point.
  Segment en = segment_of({",", " hi", "there.", " "}, "  , hello   world ! ");
  auto out = format_transcribe_result({en}, "en-GB", std::nullopt);
  EXPECT_EQ(out[0].text, "hello world");
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"hi", "there"}));
  // Stripping stops at the first character that isn't punctuation: after the ! comes a space, so
  // the point before it stays.
  EXPECT_EQ(format_transcribe_result({Segment{std::nullopt, 0, 1, "ok . !", std::nullopt}}, "en", std::nullopt)[0].text,
            "ok .");

  out = format_transcribe_result({segment_of({"はい", "、、"}, "はい、、")}, "ja", std::nullopt);
  EXPECT_EQ(out[0].text, "はい");
  // The word made of 、 alone is emptied but keeps its place, as Japanese words aren't dropped when
  // blank.
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"はい", ""}));
  EXPECT_TRUE(format_transcribe_result({}, "zh", std::nullopt).empty());
}

TEST(ConvertPercentPhrases, NumeralAndTrailingSpace) {
  // Blanks before the numeral are taken into the match, and so are those after it, which is why
  // 50% and 的人 end up touching in the next case.
  EXPECT_EQ(convert_percent_phrases("增长了百分之 二十五点五"), "增长了25.5%");
  EXPECT_EQ(convert_percent_phrases("百分之五十 的人"), "50%的人");
  EXPECT_EQ(convert_percent_phrases("百分之"), "百分之");
}

TEST(FormatChinesePunctuation, CommasToSpacesAndOpeningQuotes) {
  // An opening quote goes at the start of the text or after a sentence mark. The one after the
  // colon stays.
  EXPECT_EQ(format_chinese_punctuation("他说：“好”。“走吧”"), "他说：“好”。走吧”");
  EXPECT_EQ(format_chinese_punctuation("好，走吧；"), "好 走吧 ");
  EXPECT_EQ(format_chinese_punctuation("「你好」! 『再见』"), "你好」! 再见』");
}

TEST(FormatTranscribeResult, PercentWordsMerge) {
  // 百分之 and 五十 merge into one word from 0 to 2 s, and its trailing space comes from the later
  // spacing pass. The second 百分之 has no numeral after it and is left alone.
  auto out = format_transcribe_result({segment_of({"百分之", "五十", "百分之", "左右"}, "x")}, "zh", Json::object());
  EXPECT_EQ(texts_of(*out[0].words), (std::vector<std::string>{"50% ", "百分之", "左右"}));
  EXPECT_EQ((*out[0].words)[0].start, 0);
  EXPECT_EQ((*out[0].words)[0].end, 2);
}

TEST(TranscriptFormat, DefaultsWithoutOptions) {
  auto seg = segment_of({"a"});
  Segment next{std::nullopt, 1.5, 2, "b", std::nullopt};
  EXPECT_EQ(format_transcribe_result({seg, next}, "fr", std::nullopt)[0].end, 1.5);
}

}  // namespace
