/*
 * Pins how a language setting becomes an ordered list of candidate codes and how that order drives
 * the search for hot words. The lookups run first on JSON held in memory, then on real files under
 * a temporary XDG_DATA_HOME, where each step adds or replaces a file and so depends on the steps
 * before it. The last test covers telling zh from en by subtitle text, plus one notice string.
 */
#include "ai/hot_words_config.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::ai {
namespace {

using json::Json;

// Dereferences the parse result unchecked, so it suits valid literals only.
Json parse(const char* text) { return *json::parse(text); }

// Each code is trimmed, lower-cased and given a hyphen, then followed by its base language. "auto"
// and "" add nothing, and zh closes the list without being repeated when zh-TW has already
// produced it.
TEST(HotWordsConfig, LanguageCandidates) {
  struct Case {
    std::string language;
    std::optional<std::string> selected;
    std::vector<std::string> want;
  } cases[] = {
      {"en_US", "zh-TW", {"en-us", "en", "zh-tw", "zh"}},
      {"auto", std::nullopt, {"zh"}},
      {" ZH_cn ", std::nullopt, {"zh-cn", "zh"}},
      {"", "ja", {"ja", "zh"}},
  };
  for (const Case& k : cases) EXPECT_EQ(language_candidates(k.language, k.selected), k.want) << k.language;
}

// A field of the wrong type reads as empty and blank aliases are dropped. Any one of the fields
// tried here is enough for an item, so first_letters alone survives a numeric word.
TEST(HotWordsConfig, ItemFromValue) {
  struct Case {
    const char* value;
    std::optional<HotWordItem> want;
  } cases[] = {
      {R"({"word":" 银行 ","aliases":[" A ",1,"","B"]})", HotWordItem{"银行", "", "", {"A", "B"}}},
      {R"({"aliases":[" ",""]})", std::nullopt},
      {R"({"pinyin":"yin2"})", HotWordItem{"", "yin2", "", {}}},
      {R"("银行")", std::nullopt},
      {R"({"word":5,"first_letters":"yh"})", HotWordItem{"", "", "yh", {}}},
  };
  for (const Case& k : cases) EXPECT_EQ(hot_word_item_from_value(parse(k.value)), k.want) << k.value;
}

TEST(HotWordsConfig, FileAndAppJsonLookups) {
  const Json file = parse(R"([
    {"lang":"en","hot_words":[]},
    {"lang":"ZH_cn","hot_words":[{"word":"甲"}]},
    {"lang":"zh","hot_words":[],"hotWords":[{"word":"乙"}]},
    {"lang":"zh","hotWords":[{"word":"丙"}]}
  ])");
  struct Case {
    std::string language;
    std::string lang;  // empty: no list
    std::string word;
  } file_cases[] = {
      {"zh-CN", "zh-cn", "甲"},
      {"ja", "zh", "丙"},  // "hotWords" only counts when "hot_words" is absent
      {"en", "zh", "丙"},  // an empty list does not stop the search
  };
  // One list comes back even when a later candidate matches too: zh-CN also yields zh, yet 丙 is
  // not added to 甲.
  for (const Case& k : file_cases) {
    auto got = load_hot_words_config(file, k.language);
    ASSERT_EQ(got.size(), 1u) << k.language;
    EXPECT_EQ(got[0].lang, k.lang);
    EXPECT_EQ(got[0].hot_words[0].word, k.word);
  }
  EXPECT_TRUE(load_hot_words_config(parse(R"({"lang":"zh"})"), "zh").empty());

  const Json app = parse(R"({"hotWords":{"selectedLanguage":"ja_JP","entriesByLanguage":{
    "ja":[{"word":"丁"}],"zh":[{"word":"戊"}],"EN":[{"word":"x"}]}}})");
  // The candidates run en, ja-jp, ja, zh, so "EN" is passed over and ja is met before zh.
  auto got = pick_language_hot_words(app, "en");  // stored keys are not normalised
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lang, "ja");
  EXPECT_TRUE(pick_language_hot_words(parse(R"({"hotWords":[]})"), "zh").empty());
}

TEST(HotWordsConfig, LoadBatchPrefersTheFileThenAppJson) {
  testing::TempDir home;
  // Must be set before the directory is asked for, or the test would use the real data directory.
  testing::ScopedEnv data("XDG_DATA_HOME", home.path().string());
  auto dir = *hot_words_data_dir();
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(load_batch_hot_words("en").empty());
  testing::write_file(dir / "app.json", R"({"hotWords":{"entriesByLanguage":{"en":[{"word":"App"}]}}})");
  testing::write_file(dir / "hot_words.json", "[");  // half-written: falls through
  auto got = load_batch_hot_words("en");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hot_words[0].word, "App");
  // The file wins with any candidate, even over app.json's earlier one.
  testing::write_file(dir / "hot_words.json", R"([{"lang":"zh","hot_words":[{"word":"文件"}]}])");
  got = load_batch_hot_words("en");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hot_words[0].word, "文件");
}

TEST(HotWordsConfig, DetectTextLanguage) {
  auto segs = [](std::vector<std::string> texts) {
    std::vector<SubtitleSegment7> out;
    for (auto& t : texts) {
      SubtitleSegment7 s;
      s.text = t;
      out.push_back(s);
    }
    return out;
  };
  // Digits and the fullwidth letter U+FF21 do not count as English, and text mixing both scripts
  // is zh.
  struct Case {
    std::vector<std::string> texts;
    const char* want;
  } cases[] = {
      {{}, "zh"}, {{"123", "4.5!"}, "zh"}, {{"123", "hello"}, "en"}, {{"\uFF21"}, "zh"}, {{"hi 你好"}, "zh"},
  };
  for (const Case& k : cases) EXPECT_EQ(detect_text_language(segs(k.texts)), k.want);
  std::vector<std::string> late(20, "1");
  late.push_back("late words");  // only the first 20 texts count
  EXPECT_EQ(detect_text_language(segs(late)), std::string("zh"));
  EXPECT_EQ(insufficient_calls_message("AI 拆行"), "AI调用次数不足,将为你跳过AI 拆行");
}

}  // namespace
}  // namespace quorle::ai
