/*
 * Checks how prompts are put together and how language names are resolved. The default prompts
 * must equal the golden texts byte for byte, so even a change of whitespace fails until both sides
 * agree. Custom prompts are checked for filled placeholders and for which user message goes with
 * them, and the language tests run tables of names through the lookup functions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "translation/prompts.h"

namespace quorle::translation {
namespace {

// Binary mode keeps line ends as stored. A path that cannot be opened yields an empty string, so
// it shows up as a mismatch against "" and not as a read error.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(QUORLE_SOURCE_DIR) + "/translation/tests/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Prompts, DefaultPromptsEqualGoldenFiles) {
  EXPECT_EQ(build_translation_prompt("英文", "1\n00:00:01,000 --> 00:00:02,000\nhi", std::nullopt),
            golden("single_en.txt"));
  // A blank custom prompt is no custom prompt.
  EXPECT_EQ(build_translation_prompt("日文", "x", std::string(" \n  \n")), golden("single_ja.txt"));
  EXPECT_EQ(build_bilingual_translation_prompt(language_display_name("ja"), "x", std::nullopt),
            golden("bilingual_ja.txt"));
  EXPECT_EQ(build_bilingual_translation_prompt(language_display_name("French"), "x", std::string("")),
            golden("bilingual_fr.txt"));
}

TEST(Prompts, CustomPromptIsFilledAndDecidesTheUserMessage) {
  const std::string chunk = "1\n00:00:01,000 --> 00:00:02,000\nhello";
  const std::string rules_end = "3倍 2026 12:30";

  std::optional<std::string> both = "  译成{{target_language}}，再说一次{{target_language}}：{{text}}  ";
  std::string p = build_translation_prompt("日文", chunk, both);
  // The chunk has newlines of its own, so the search for the line end starts at "hello", its last
  // line. Both language placeholders are filled and the outer spaces trimmed.
  EXPECT_EQ(p.substr(0, p.find('\n', p.find("hello"))), "译成日文，再说一次日文：" + chunk);
  EXPECT_TRUE(p.ends_with(rules_end));
  // The custom text takes the place of the first rule; the numbered rules go on from 2 after it.
  EXPECT_NE(p.find(chunk + "\n2. "), std::string::npos);
  // With {{text}} in the prompt the chunk is already in the system message, so the user message is
  // the fixed instruction. Without the placeholder, below, the chunk itself must be the user
  // message or the model would not get it.
  EXPECT_EQ(build_translation_user_message(chunk, both), std::string(kFixedUserInstruction));

  std::optional<std::string> no_text = "译成{{target_language}}";
  EXPECT_EQ(build_translation_prompt("英文", chunk, no_text).substr(0, std::string("译成英文\n2.").size()),
            "译成英文\n2.");
  EXPECT_EQ(build_translation_user_message(chunk, no_text), chunk);
  EXPECT_EQ(build_translation_user_message(chunk, std::string("   ")), chunk);

  // The bilingual custom prompt is the whole system message.
  EXPECT_EQ(build_bilingual_translation_prompt("英文", "T", both), "译成英文，再说一次英文：T");

  EXPECT_EQ(fill_text_placeholder("\n{{text}}\n", "abc"), "abc");
  // Without a placeholder the text is not appended; the prompt just loses its outer spaces.
  EXPECT_EQ(fill_text_placeholder("keep me   ", "abc"), "keep me");
}

TEST(Prompts, LanguageNames) {
  struct Case {
    const char* in;
    const char* code;
  };
  // Input is trimmed, case is ignored and a region is cut off: " ZH-TW " gives "zh" and "pt-BR"
  // gives "pt". A name with no entry, such as "马来语", comes back as it was.
  for (auto c : std::vector<Case>{{" ZH-TW ", "zh"}, {"繁体中文", "zh"}, {"简体中文", "zh"}, {"English", "en"},
                                  {"英语", "en"}, {"French", "en"}, {"Cantonese", "es"}, {"法语", "fr"},
                                  {"ms", "ms"}, {"马来语", "马来语"}, {"", ""}, {"pt-BR", "pt"}, {"Deutsch", "de"}})
    EXPECT_EQ(normalize_language_code(c.in), c.code) << c.in;

  // Here the code field holds the expected display name. This lookup does not trim: " en" finds no
  // entry and is returned unchanged.
  for (auto c : std::vector<Case>{{"EN", "英文"}, {"zh-TW", "中文"}, {"Chinese", "Chinese"}, {" en", " en"},
                                  {"id", "印尼语"}, {"fr", "法文"}})
    EXPECT_EQ(language_display_name(c.in), c.code) << c.in;

  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  for (auto c : std::vector<Pair>{{"zh-CN", "中文", true}, {"en", "English", true}, {"zh", "zh-tw", true},
                                  {"en-US", "en", false}, {"Malayalam", "ms", true}, {"ja", "zh", false}})
    EXPECT_EQ(same_language(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace quorle::translation
