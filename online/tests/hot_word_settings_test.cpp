/*
 * Checks how hot-word entries are read from the app settings: how loose JSON is cleaned into
 * uniform items, and which language's list is picked when the one asked for has none. Both tests
 * are tables whose rows are compared as serialized text, and the lookup test also captures stdout,
 * because the printed line is part of what is checked.
 */
#include "online/hot_word_settings.h"

#include <gtest/gtest.h>

#include "records/record.h"

namespace quorle::online {
namespace {

// Dereferences the parse result without a check, so each text passed in must be valid JSON.
json::Json parse(const char* text) { return *json::parse(text); }

TEST(HotWordItems, EntriesFromTheSettings) {
  struct Case {
    const char* entries;
    const char* want;
  };
  // An entry survives if trimming leaves it a word or at least one alias. Aliases " a " and "b"
  // keep an entry with an empty word, while aliases "  " and 3 leave nothing, so that entry goes.
  // An aliases value that is not an array counts as an empty list.
  const Case cases[] = {
      {"[]", "[]"},
      {R"(["w", 3, null])", "[]"},
      {R"([{"word":"  数据  ","pinyin":" shu ju","first_letters":"sj ","aliases":[" 书据 ", "", 3, "  "]}])",
       R"([{"word":"数据","pinyin":"shu ju","first_letters":"sj","aliases":["书据"]}])"},
      {R"([{"word":5}])", "[]"},
      {R"([{"aliases":["  ", 3]}])", "[]"},
      {R"([{"aliases":[" a ", "b"]}])", R"([{"word":"","pinyin":"","first_letters":"","aliases":["a","b"]}])"},
      {R"([{"word":"x","aliases":"a"}])", R"([{"word":"x","pinyin":"","first_letters":"","aliases":[]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::to_text(hot_word_items_from_config(parse(c.entries))), c.want) << c.entries;
  EXPECT_EQ(json_array_to_trimmed_strings(parse(R"([" a ", "", 1, "b"])")), (std::vector<std::string>{"a", "b"}));
}

TEST(HotWordItems, LanguageLookupInAppJson) {
  struct Case {
    const char* name;
    const char* app;
    const char* language;
    const char* want;     // the entries found
    const char* printed;  // the line printed
  };
  // The language asked for comes first, then selectedLanguage. A lone zh list still answers a
  // request for en, yet a lone fr list does not, so the fallback is not simply whichever language
  // has entries.
  const Case cases[] = {
      {"only zh, asked for en", R"({"hotWords":{"entriesByLanguage":{"zh":[{"word":"甲"}]}}})", "en",
       R"([{"lang":"zh","hot_words":[{"word":"甲","pinyin":"","first_letters":"","aliases":[]}]}])",
       "[AI热词替换] 找到 1 个热词 (语言: zh)\n"},
      {"own language first",
       R"({"hotWords":{"selectedLanguage":"ja","entriesByLanguage":{"en":[{"word":"A"}],"ja":[{"word":"J"}]}}})", "en",
       R"([{"lang":"en","hot_words":[{"word":"A","pinyin":"","first_letters":"","aliases":[]}]}])",
       "[AI热词替换] 找到 1 个热词 (语言: en)\n"},
      {"selected language next, empty lists skipped",
       R"({"hotWords":{"selectedLanguage":"ja","entriesByLanguage":{"en":[{"word":" "}],"ja":[{"word":"J"}],"zh":[{"word":"Z"}]}}})",
       "en", R"([{"lang":"ja","hot_words":[{"word":"J","pinyin":"","first_letters":"","aliases":[]}]}])",
       "[AI热词替换] 找到 1 个热词 (语言: ja)\n"},
      {"no hotWords", "{}", "zh", "[]", "[AI热词替换] 配置中没有 hotWords 字段\n"},
      {"no entriesByLanguage", R"({"hotWords":{}})", "zh", "[]", "[AI热词替换] 配置中没有 entriesByLanguage 字段\n"},
      {"nothing usable", R"({"hotWords":{"entriesByLanguage":{"fr":[{"word":"F"}]}}})", "en", "[]",
       "[AI热词替换] 未找到热词配置\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto entries = hot_word_entries_from_settings(parse(c.app), c.language);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(records::to_text(entries), c.want) << c.name;
  }
  ::testing::internal::CaptureStdout();
  // A settings read that failed is printed and becomes an empty list; the error does not travel on
  // to the caller.
  EXPECT_TRUE(hot_word_entries_from_settings(fail("x"), "zh").empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AI热词替换] 获取配置失败: x\n");
}

}  // namespace
}  // namespace quorle::online
