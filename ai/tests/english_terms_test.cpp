/*
 * Covers the rule-based repair of English terms in subtitle lines, which needs no model.
 * collect_english_terms turns hot words into lowercase variants, and match_english_hot_word_terms
 * and fix_cloud_as_claude use a line to propose corrections. apply_text_corrections then writes
 * such corrections into the text. The offsets they exchange are bytes of the UTF-8 text, not
 * characters.
 */
#include "ai/english_terms.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

HotWordItem hot(std::string word, std::vector<std::string> aliases = {}) {
  return {std::move(word), "", "", std::move(aliases)};
}

// The text comes first here, though the struct keeps it between the lines above and below, so that
// cases can leave out the context.
ProperNounCandidate line(std::string text, std::vector<std::string> top = {}, std::vector<std::string> bottom = {}) {
  return {std::move(top), std::move(text), std::move(bottom), 0};
}

TEST(EnglishTerms, VariantsFromWordAndAliases) {
  // Only the "en" list contributes, so Claude from the "zh" list is absent. Variants are
  // lowercased, which makes CHATGPT a repeat of the word itself, and empty aliases are dropped. A
  // word without an English part yields no term, even with an English alias.
  auto terms = collect_english_terms({
      {"zh-CN", {hot("ChatGPT")}},
      {"zh", {hot("Claude")}},
      {"en", {hot("ChatGPT", {"chat gbt", "Chat GPT", "", "CHATGPT"}), hot("深度求索", {"deep seek"}),
              hot("Qwen 通义", {"千问"})}},
  });
  EXPECT_EQ(terms, (std::vector<EnglishHotWordTerm>{
                       {"ChatGPT", {"chat gbt", "chat gpt", "chatgpt"}},
                       // Mixed words match by their English part and are written back whole.
                       {"Qwen 通义", {"qwen"}},
                   }));
}

// Each Han character takes three bytes, so 我用 and a space put the match at 3 + 3 + 1 = 7, and it
// ends at 15. Matching ignores case, but a window already spelled like the hot word gives no
// correction.
TEST(EnglishTerms, MatchingLines) {
  const auto terms = collect_english_terms({{"en", {hot("ChatGPT", {"chat gbt", "Chat GPT"})}}});
  struct Case {
    const char* line;
    std::vector<WordCorrection> want;
  } cases[] = {
      {"我用 chat gbt 写代码", {{"ChatGPT", "chat gbt", 7, 15}}},
      {"ChatGPT 很好", {}},
      {"chatgpt 很好", {{"ChatGPT", "chatgpt", 0, 7}}},
      // Separators inside the window go with it.
      {"chat, gbt 吧", {{"ChatGPT", "chat, gbt", 0, 9}}},
      {"chat gbt 和 Chat GPT", {{"ChatGPT", "chat gbt", 0, 8}, {"ChatGPT", "Chat GPT", 13, 21}}},
      {"只有中文", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_english_hot_word_terms(line(c.line), terms), c.want) << c.line;
  EXPECT_TRUE(match_english_hot_word_terms(line("chatgpt 很好"), {}).empty());
}

TEST(EnglishTerms, EarlierMatchesBlockOverlapsButExactWordsDoNot) {
  // "open ai" is taken by the first term, so the second term's "ai" keeps
  // only the free first occurrence; results come sorted by start.
  auto terms = collect_english_terms({{"en", {hot("OpenAI", {"open ai"}), hot("AI", {"ai"})}}});
  EXPECT_EQ(match_english_hot_word_terms(line("ai 和 open ai"), terms),
            (std::vector<WordCorrection>{{"AI", "ai", 0, 2}, {"OpenAI", "open ai", 7, 14}}));
  // A window already written as the hot word blocks nothing.
  terms = collect_english_terms({{"en", {hot("Open AI"), hot("OPEN")}}});
  // Open AI is already right for the first term and leaves its range free, so the second term can
  // still claim Open at bytes 4 to 8.
  EXPECT_EQ(match_english_hot_word_terms(line("用 Open AI 吧"), terms),
            (std::vector<WordCorrection>{{"OPEN", "Open", 4, 8}}));
}

// Cloud is replaced only when written with that capital and when the line or its neighbours hint
// at the topic. The same line gives nothing alone but matches with 用这个模型 above it or ENGINE below
// it. Each occurrence in a line gets its own correction.
TEST(EnglishTerms, CloudRule) {
  struct Case {
    ProperNounCandidate c;
    std::vector<WordCorrection> want;
  } cases[] = {
      {line("这是 Cloud Code 的新功能"), {{"Claude", "Cloud", 7, 12}}},
      {line("这是 cloud code 的新功能"), {}},
      {line("上传到 Cloud 吧"), {}},
      {line("上传到 Cloud 吧", {"用这个模型"}), {{"Claude", "Cloud", 10, 15}}},
      {line("上传到 Cloud 吧", {}, {"ENGINE 很快"}), {{"Claude", "Cloud", 10, 15}}},
      {line("Cloud 和 Cloud 都在编程"), {{"Claude", "Cloud", 0, 5}, {"Claude", "Cloud", 10, 15}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fix_cloud_as_claude(c.c), c.want) << c.c.target_text;
}

// The corrections apply all together or not at all: one bad entry gives no value instead of a
// half-changed text. They may come unsorted, and offsets refer to the text before any change. Each
// range has to hold exactly the wrong text, so bytes 7 to 12 fail for the four-byte chat, and 24
// to 27 run past the 25 bytes of the text.
TEST(EnglishTerms, ApplyingCorrections) {
  const std::string text = "我用 chat gbt 写代码";
  struct Case {
    const char* name;
    std::vector<WordCorrection> fixes;
    std::optional<std::string> want;
  } cases[] = {
      {"none", {}, text},
      {"sorted first", {{"ChatGPT", "chat gbt", 7, 15}, {"他", "我", 0, 3}}, "他用 ChatGPT 写代码"},
      {"same start", {{"A", "chat", 7, 11}, {"B", "chat", 7, 11}}, std::nullopt},
      {"wrong text moved", {{"ChatGPT", "chat gbt", 6, 14}}, std::nullopt},
      {"inside a character", {{"x", "\x91", 1, 2}}, std::nullopt},
      {"past the end", {{"x", "码", 24, 27}}, std::nullopt},
      {"empty range", {{"x", "", 7, 7}}, std::nullopt},
      {"length differs", {{"x", "chat", 7, 12}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_text_corrections(text, c.fixes), c.want) << c.name;
}

}  // namespace
}  // namespace quorle::ai
