/*
 * Checks how hot words are looked up in subtitle text, first through the key and pinyin helpers
 * and then through find_hot_word_candidates itself. Small builders turn strings into segments and
 * hot words, the search runs on them, and describe flattens each candidate to one line so a whole
 * result compares as a list of strings. Offsets in those lines count UTF-8 bytes with the end
 * exclusive, so 中国队 at the start of a text spans 0-9.
 */
#include "ai/hot_word_candidates.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

std::vector<SubtitleSegment7> segments(const std::vector<std::string>& texts) {
  std::vector<SubtitleSegment7> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({i, texts[i], 0, 1, {}});
  return out;
}

// Pinyin and initials stay empty, so the search has to work out the word's sound from the
// character table.
HotWordItem item(const std::string& word, std::vector<std::string> aliases = {}) {
  return {word, "", "", std::move(aliases)};
}

// "segment:start-end source [word/type word/type]", one per candidate.
std::vector<std::string> describe(const std::vector<HotWordCandidate>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) {
    std::string s = std::to_string(c.segment_index) + ":" + std::to_string(c.start) + "-" + std::to_string(c.end) +
                    " " + c.source + " [";
    // Options are printed in the order found, so the expected strings pin their sorting too.
    for (std::size_t i = 0; i < c.options.size(); ++i)
      s += (i ? " " : "") + c.options[i].word + "/" + c.options[i].match_type;
    out.push_back(s + "]");
  }
  return out;
}

TEST(HotWordKeys, AsciiWordsPinyinLettersAndTonedText) {
  // Letters are lowercased and a run of other characters becomes one blank, with none left at the
  // ends.
  EXPECT_EQ(ascii_word_key("ChatGPT-4o!"), "chatgpt 4o");
  EXPECT_EQ(ascii_word_key("中文 only\u00e9x"), "only x");  // non-ASCII letters separate runs
  EXPECT_EQ(ascii_word_key("中文，"), "");
  EXPECT_EQ(pinyin_letters("zhong1 guo2"), "zhongguo");
  EXPECT_EQ(pinyin_letters("mo2 xing2 G P T"), pinyin_letters(toned_pinyin_text("模型GPT")));
  EXPECT_EQ(toned_pinyin_text("中国AI，"), "zhong1guo2AI，");
  // Unlike ascii_word_key, which would give "chat gpt" here, this key drops the separators
  // altogether.
  EXPECT_EQ(hot_word_match_key(" Chat-GPT，"), "chatgpt");
}

// Three kinds of evidence meet here. Word and alias matches compare keys, so the alias ChatGPT官方
// has the same key as its word and the place is still listed once, as a word match. Pinyin matches
// compare sound: 这个 is offered 中国 merely because both have the initials zg. An alias match at a
// span keeps out pinyin options there, even those of another hot word.
TEST(HotWordCandidates, FoundByWordAliasAndPinyin) {
  struct Case {
    const char* name;
    std::vector<HotWordEntry> entries;
    std::vector<std::string> texts;
    // Empty means no candidate at all, which is also right where the text already holds the
    // standard word.
    std::vector<std::string> want;
  } cases[] = {
      {"no entries", {}, {"chatgpt"}, {}},
      {"blank words only", {{"en", {item("  ", {"chatgpt"})}}}, {"chatgpt"}, {}},
      {"foreign word in another case",
       {{"en", {item(" ChatGPT ")}}},
       {"I use chatgpt daily", "I use ChatGPT daily"},
       {"0:6-13 chatgpt [ChatGPT/word]"}},
      {"foreign alias across punctuation",
       {{"en", {item("GPT-4 Turbo", {"GPT 4"})}}},
       {"try gpt-4 now"},
       {"0:4-9 gpt-4 [GPT-4 Turbo/alias]"}},
      {"Chinese alias occurrences do not overlap",
       {{"zh", {item("国家队", {"中国队"})}}},
       {"中国队中国队"},
       {"0:0-9 中国队 [国家队/alias]", "0:9-18 中国队 [国家队/alias]"}},
      {"a list whose key is not zh is foreign, whatever it holds",
       {{"ja", {item("国家队", {"中国队"})}}},
       {"中国队"},
       {}},
      {"an alias span keeps pinyin options of any hot word out",
       {{"zh-CN", {item("澄川", {"成川"}), item("程川")}}},
       {"成川开发"},
       {"0:0-6 成川 [澄川/alias]"}},
      {"same toneless pinyin", {{"zh", {item("模型")}}}, {"这个模形很好"}, {"0:6-12 模形 [模型/pinyin]"}},
      {"initials alone are enough", {{"zh", {item("中国")}}}, {"这个"}, {"0:0-6 这个 [中国/pinyin]"}},
      {"a window across punctuation or a blank is no term", {{"zh", {item("中国")}}}, {"中，国", "中 国"}, {}},
      {"the word itself is no candidate", {{"zh", {item("中国")}}}, {"中国"}, {}},
      {"two hot words at one span, by word order",
       {{"en", {item("Zeta", {"abc"}), item("Alpha", {"ABC!"})}}},
       {"say ABC"},
       {"0:4-7 ABC [Alpha/alias Zeta/alias]"}},
      {"word key and alias key at one span: listed once, first evidence",
       {{"en", {item("ChatGPT", {"ChatGPT官方"})}}},
       {"chatgpt"},
       {"0:0-7 chatgpt [ChatGPT/word]"}},
      {"spans by segment, then start, then end",
       {{"en", {item("New York", {"york"})}}},
       {"in new york", "york new york"},
       {"0:3-11 new york [New York/word]", "0:7-11 york [New York/alias]", "1:0-4 york [New York/alias]",
        "1:5-13 new york [New York/word]", "1:9-13 york [New York/alias]"}},
  };
  for (const Case& k : cases) EXPECT_EQ(describe(find_hot_word_candidates(segments(k.texts), k.entries)), k.want) << k.name;
}

TEST(HotWordCandidates, CarriesContextAndAliases) {
  // The last alias list mixes a padded duplicate, the word itself and bare punctuation, to show
  // what is cleaned away before options are handed on.
  auto found = find_hot_word_candidates(segments({"先说中国队", "然后中国队"}),
                                        {{"zh", {{"国家队", "", "", {" 中国队 ", "中国队", "国家队", "，"}}}}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].current_text, "先说中国队");
  EXPECT_EQ(found[0].next_text, "然后中国队");
  EXPECT_EQ(found[1].next_text, "");  // the last segment has none
  // Aliases trimmed, the word itself and blanks after punctuation dropped.
  EXPECT_EQ(found[1].options, (std::vector<HotWordOption>{{"国家队", "alias", {"中国队"}}}));
  EXPECT_TRUE(source_is_alias_of(found[1], found[1].options[0]));
  // The alias label alone is not enough: the source 中国队 has to appear among the aliases of the
  // option passed in.
  EXPECT_FALSE(source_is_alias_of(found[1], {"国家队", "alias", {"国家"}}));
}

TEST(HotWordCandidates, StoredPinyinAndInitialsWin) {
  // Stored pinyin and initials stand for the word's sound even when the
  // table would read it otherwise.
  HotWordItem stored{"行家", "xing2 jia1", "XJ", {}};
  EXPECT_EQ(describe(find_hot_word_candidates(segments({"星佳"}), {{"zh", {stored}}})),
            (std::vector<std::string>{"0:0-6 星佳 [行家/pinyin]"}));
  // Without stored pinyin, 行 takes its first table reading, hang2, so neither the letters nor the
  // initials of 行家 fit 星佳.
  EXPECT_EQ(describe(find_hot_word_candidates(segments({"星佳"}), {{"zh", {item("行家")}}})),
            (std::vector<std::string>{}));
}

}  // namespace
}  // namespace quorle::ai
