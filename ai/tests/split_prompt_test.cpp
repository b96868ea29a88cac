/*
 * Checks the prompt that asks a model to split text and the reader of its reply. Prompts are
 * compared byte for byte with stored files chosen by language and maximum length, and replies must
 * be a bare JSON array.
 */
#include "ai/split_prompt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorle::ai {
namespace {

std::string golden(const std::string& name) {
  // Binary mode keeps line endings as stored. A file that cannot be opened gives an empty string,
  // which the test must rule out before comparing.
  std::ifstream in(std::string(QUORLE_SOURCE_DIR) + "/ai/tests/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SplitPrompt, MatchesTheGoldenTexts) {
  const struct {
    std::uint32_t max;
    const char* language;
    const char* file;
  } cases[] = {
      {12, "zh-CN", "split_prompt_zh_12.txt"}, {12, "chinese", "split_prompt_zh_12.txt"},
      {15, "ja", "split_prompt_ja_15.txt"},    {15, "japanese", "split_prompt_ja_15.txt"},
      {12, "zh-cn", "split_prompt_en_12.txt"},  // codes are case-sensitive
      {12, "ko", "split_prompt_en_12.txt"},    {12, "", "split_prompt_en_12.txt"},
  };
  for (const auto& c : cases) {
    auto want = golden(c.file);
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(build_split_prompt(c.max, c.language), want) << c.language;
  }
}

TEST(SplitPrompt, ReadsOnlyABareArrayOfStrings) {
  using V = std::vector<std::string>;
  // Strings are trimmed, and empty or non-string entries are dropped. White space around the array
  // is allowed, but a code fence, a wrapping object or trailing words give an empty list rather
  // than an error.
  const std::pair<const char*, V> cases[] = {
      {R"(["a", " b ", "", 3, null])", {"a", "b"}},
      {"  [\"x\",\"y\"]\n", {"x", "y"}},
      {"```json\n[\"a\",\"b\"]\n```", {}},
      {R"({"lines":["a","b"]})", {}},
      {R"(["a","b"] more)", {}},
      {"not json", {}},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(parse_ai_split_lines(reply), want) << reply;
}

}  // namespace
}  // namespace quorle::ai
