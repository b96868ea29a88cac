/*
 * Checks the correction of English proper nouns in batches of subtitle lines, from the prompt to
 * the items read back. Each candidate carries an index, its target text and the lines around it;
 * reply items are tied to candidates by that index and results keep the order of the reply. Items
 * that come back without corrections go through local checks, first the hot-word aliases, then the
 * Cloud rule. The last tests run the whole call through a proxy address that points at a scripted
 * server.
 */
#include "ai/proper_noun_batch.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::ai {
namespace {

using json::Json;

// Custom rules are trimmed and appended under their own heading; they never replace the base
// prompt. Blank rules add nothing, and an unsupported placeholder discards the whole custom text
// with a printed note.
TEST(ProperNounPrompt, CustomRules) {
  const std::string base = build_proper_noun_prompt(std::nullopt);
  EXPECT_TRUE(base.starts_with("你是字幕英文专有名词校正助手。\n\n你的任务：\n1. 只修正 target_text"));
  EXPECT_TRUE(base.ends_with("\n- 如果 target_text 是整句英文，不要改写；但调用方通常已经过滤掉这类句子。"));
  // Catches a line lost or added in the middle, which the checks of start and end would miss.
  EXPECT_EQ(std::count(base.begin(), base.end(), '\n'), 24);
  EXPECT_NE(base.find("\n  \"text\": \"修正后的 target_text\",\n"), std::string::npos);

  EXPECT_EQ(build_proper_noun_prompt(" \n\u3000"), base);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(build_proper_noun_prompt("写成 {{top_language}} 风格"), base);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AI英文专有名词校正] 检测到不支持的占位符，忽略自定义提示词\n");
  EXPECT_EQ(build_proper_noun_prompt("  保留 iPhone 大小写\n"), base + "\n\n附加规则：\n保留 iPhone 大小写");

  const std::string batch = proper_noun_batch_instructions();
  // The batch text is appended straight to the base prompt, which ends without a line feed, so it
  // has to bring its own separator.
  EXPECT_TRUE(batch.starts_with(" \n\n这次需要你一次处理多个 target_text。\n"));
  EXPECT_TRUE(batch.ends_with("\n- 如果某个 item 无需修正，text 返回原文，corrections 返回空数组。"));
  EXPECT_EQ(std::count(batch.begin(), batch.end(), '\n'), 21);
}

// Sets the candidates and leaves the other fields of the batch at their defaults.
ProperNounBatch batch_of(std::vector<ProperNounCandidate> candidates) {
  ProperNounBatch b;
  b.candidates = std::move(candidates);
  return b;
}

TEST(ProperNounBatchItems, LocalChecksForItemsWithoutCorrections) {
  // The alias "chat gbt" is what the local check looks for in the target text, and the term itself
  // is what it puts there.
  const std::vector<EnglishHotWordTerm> terms{{"ChatGPT", {"chat gbt", "chatgpt"}}};
  auto batch = batch_of({{{}, "我用 chat gbt 写代码", {}, 2},
                         {{}, "这是 Cloud Code 的新功能", {}, 5},
                         {{"上一行"}, "chat gbt 和 Cloud Code", {}, 6},
                         {{}, "用 aa 和 bb", {}, 9}});
  // An empty corrections list and a missing one are treated alike: items 2 and 5 both go through
  // the local checks.
  const std::string reply = R"({"items":[)"
                            R"({"index":2,"text":"我用 chat gbt 写代码","corrections":[]},)"
                            R"({"index":5,"text":"这是 Cloud Code 的新功能"},)"
                            R"({"index":6,"text":"chat gbt 和 Cloud Code"},)"
                            // Listed corrections, even overlapping ones, are the caller's business.
                            R"({"index":9,"text":"用 AA 和 bb","corrections":[)"
                            R"({"wrong":"aa","correct":"AA","start":4,"end":6},{"wrong":"a","correct":"A","start":5,"end":6}]}]})";
  auto got = finish_proper_noun_items(reply, batch, terms);
  ASSERT_TRUE(got.ok()) << got.error();
  // Offsets are UTF-8 bytes of the original target text, with the end exclusive. In item 2, 我 and
  // 用 take three bytes each and the space one, so the alias starts at 7 and its eight bytes end at
  // 15. Item 9 follows the same count: 用 and a space put "aa" at 4 to 6.
  EXPECT_EQ(*got, (std::vector<ProperNounItemResult>{
                      {"我用 ChatGPT 写代码", {{"ChatGPT", "chat gbt", 7, 15}}, 2},
                      {"这是 Claude Code 的新功能", {{"Claude", "Cloud", 7, 12}}, 5},
                      // The hot word wins; the Cloud rule is not tried.
                      {"ChatGPT 和 Cloud Code", {{"ChatGPT", "chat gbt", 0, 8}}, 6},
                      {"用 AA 和 bb", {{"AA", "aa", 4, 6}, {"A", "a", 5, 6}}, 9},
                  }));
}

class ProperNounBatchCall : public ::testing::Test {
 protected:
  // Declared before proxy_, which needs the server's address when it is built and is undone before
  // the server goes away.
  testing::ScriptServer server_;
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", server_.url()};
};

std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}

TEST_F(ProperNounBatchCall, RequestAsSentAndReplyRead) {
  // The items come in reverse order on purpose, 7 before 4, so matching by position would pair
  // them with the wrong texts.
  server_.script("POST", "/api/quorle-llm/v1",
                 {{200, chat_reply(R"({"items":[{"index":7,"text":"用 Claude Code"},{"index":4,"text":"好 AI"}]})")}});
  auto batch = batch_of({{{"前"}, "好 AI", {"后", ""}, 4}, {{}, "用 Cloud Code", {}, 7}});
  const auto settings = proxy_llm_settings("tok-maker", kProperNounModel, 10);
  auto terms = std::make_shared<const std::vector<EnglishHotWordTerm>>();
  auto got = correct_proper_noun_batch(batch, settings, std::string("规则"), terms);
  ASSERT_TRUE(got.ok()) << got.error();
  // The model changed the text of item 7 but listed no correction, yet one is expected with
  // offsets 4 to 9: three bytes for 用, one for the space, five for Cloud. Item 4 has nothing to
  // fix and keeps an empty list.
  EXPECT_EQ(*got, (std::vector<ProperNounItemResult>{{"用 Claude Code", {{"Claude", "Cloud", 4, 9}}, 7},
                                                     {"好 AI", {}, 4}}));

  const auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  const auto& req = log[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-maker");
  EXPECT_FALSE(req.has_header("x-api-token"));
  auto body = json::parse(req.body);
  ASSERT_TRUE(body.ok()) << req.body;
  EXPECT_EQ((*body)["model"], "deepseek-v4-flash");
  EXPECT_EQ((*body)["options"], (Json{{"format", "json"}, {"thinking", false}}));
  // The rules sit inside the base prompt's part, ahead of the batch instructions.
  EXPECT_EQ((*body)["messages"][0]["content"][0]["text"],
            build_proper_noun_prompt(std::string("规则")) + proper_noun_batch_instructions());
  // Candidates are sent in batch order with their own indexes, and an empty context line is kept
  // so that the surroundings stay as they were.
  EXPECT_EQ((*body)["messages"][1]["content"][0]["text"],
            std::string(llm::kJsonInstruction) +
                R"({"items":[{"bottom_context":["后",""],"index":4,"target_text":"好 AI","top_context":["前"]},)"
                R"({"bottom_context":[],"index":7,"target_text":"用 Cloud Code","top_context":[]}]})");
}

// An index that was not in the batch fails the whole batch instead of dropping one item. Custom
// rules and the term list may both be absent, as the call below shows.
TEST_F(ProperNounBatchCall, FailuresComeBackAsTheirTexts) {
  auto batch = batch_of({{{}, "好 AI", {}, 4}});
  const auto settings = proxy_llm_settings("tok", kProperNounModel, 10);
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"items":[{"index":5,"text":"x"}]})", "AI batch response contains unknown index: 5"},
      {"不是 JSON", "AI返回的不是有效的JSON格式: "},
  };
  for (const auto& c : cases) {
    server_.script("POST", "/api/quorle-llm/v1", {{200, chat_reply(c.content)}});
    auto got = correct_proper_noun_batch(batch, settings, std::nullopt, nullptr);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
}

}  // namespace
}  // namespace quorle::ai
