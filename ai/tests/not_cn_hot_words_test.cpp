/*
 * Checks how foreign words and their aliases become hot-word items, with and without a model.
 * Aliases are parsed into groups and a word's position picks its group. Without the model the
 * words are packed as they are; with it, the reply is filtered down to the words asked for and the
 * caller's aliases are added behind the model's. A scripted server supplies the replies, and its
 * log shows what was sent or that nothing was.
 */
#include "ai/not_cn_hot_words.h"

#include <gtest/gtest.h>

#include "records/json.h"
#include "testing/script_server.h"

namespace quorle::ai {
namespace {

using json::Json;

const std::string kKey = "sk-own-7f3a";

// The user's own chat endpoint on 127.0.0.1.
class NotCnHotWords : public ::testing::Test {
 protected:
  std::string endpoint() const { return server_.url("/v1/chat/completions"); }

  // Switches the model on; the test of plain packing turns need_llm off afterwards. The language
  // name ends up in the system prompt.
  NotCnHotWordsRequest request(std::vector<std::string> words, AliasGroups aliases) const {
    return NotCnHotWordsRequest{"English", std::move(words), std::move(aliases), endpoint(), kKey, "my-model", true};
  }

  void reply_with(const std::string& content, int status = 200) {
    server_.script("POST", "/v1/chat/completions",
                   {{status, json::dump(Json{{"choices", Json::array({Json{{"message", {{"content", content}}}}})}})}});
  }

  static llm::LlmCallOptions quick() {
    llm::LlmCallOptions o;
    o.retry_wait = std::chrono::milliseconds(0);
    return o;
  }

  // The system and user texts of the one request sent.
  std::pair<std::string, std::string> sent_texts() const {
    // A failed EXPECT does not stop the function, and ASSERT cannot be used where a value is
    // returned, so the empty log needs its own exit before log[0].
    auto log = server_.log();
    EXPECT_EQ(log.size(), 1u);
    if (log.empty()) return {};
    Json body = *json::parse(log[0].body);
    return {body["messages"][0]["content"][0]["text"].get<std::string>(),
            body["messages"][1]["content"][0]["text"].get<std::string>()};
  }

  testing::ScriptServer server_;
};

// An empty list gives one empty group, not zero groups. A single group serves every position,
// while with two groups position 2 gets nothing.
TEST(NotCnAliases, FlatListIsOneGroupNestedIsOnePerWord) {
  struct Case {
    const char* in;
    AliasGroups groups;
  } cases[] = {
      {"[]", {{}}},
      {R"(["x","y"])", {{"x", "y"}}},
      {R"([["a"],[],["b","c"]])", {{"a"}, {}, {"b", "c"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_not_cn_aliases(*json::parse(c.in));
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.groups) << c.in;
  }
  // Which group a word gets: its own, else the only one, else none.
  EXPECT_EQ(alias_group_for({{"x"}}, 5), (std::vector<std::string>{"x"}));
  EXPECT_EQ(alias_group_for({{"a"}, {"b"}}, 1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(alias_group_for({{"a"}, {"b"}}, 2), (std::vector<std::string>{}));
}

// Aliases are trimmed, stripped of blanks and deduplicated, so " b ", "b" and "" leave one "b".
// Words get none of this: with two groups, the two "A" entries at positions 2 and 3 both stay,
// each without aliases.
TEST_F(NotCnHotWords, WithoutTheModelWordsArePackedWithTheirGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    AliasGroups aliases;
    std::vector<HotWordItem> want;
  } cases[] = {
      {"one flat group for every word", {"A", "B"}, {{"x"}}, {{"A", "", "", {"x"}}, {"B", "", "", {"x"}}}},
      {"a group per word, the third ignored",
       {"A", "B"},
       {{"a"}, {" b ", "b", ""}, {"c"}},
       {{"A", "", "", {"a"}}, {"B", "", "", {"b"}}}},
      {"words kept as typed: blanks, empties and repeats",
       {" A ", "", "A", "A"},
       {{"a"}, {}},
       {{" A ", "", "", {"a"}}, {"", "", "", {}}, {"A", "", "", {}}, {"A", "", "", {}}}},
      {"nothing at all", {}, {{}}, {}},
  };
  for (const auto& c : cases) {
    auto r = request(c.words, c.aliases);
    r.need_llm = false;
    auto items = add_not_cn_hot_words(r);
    ASSERT_TRUE(items.ok()) << c.name;
    EXPECT_EQ(*items, c.want) << c.name;
  }
  EXPECT_EQ(server_.count(), 0u);

  // No words and no aliases: no request even with the model switched on.
  auto none = add_not_cn_hot_words(request({}, {{}}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server_.count(), 0u);
}

// Reply words are trimmed and then compared exactly with the words as asked. "chatgpt" fails on
// case, the invented and blank ones match nothing, and ポケモン no longer equals the padded form that
// was asked for. The first match wins, so the later Quorle is ignored. Its aliases x, y, x shrink
// to x, y, and its own group y, z then adds just z.
TEST_F(NotCnHotWords, ModelReplyKeepsAskedWordsOnceInItsOrder) {
  reply_with(R"([
    {"word": " Quorle ", "pinyin": " kuo le ", "aliases": ["x", " y", "x"]},
    {"word": "chatgpt", "pinyin": "cha te", "aliases": []},
    {"word": "Invented", "pinyin": "in", "aliases": ["i"]},
    {"word": "  ", "pinyin": "b"},
    {"word": " ポケモン ", "pinyin": "po ke mon"},
    {"word": "ChatGPT", "pinyin": "chai ji pi ti", "aliases": ["GPT"]},
    {"word": "Quorle", "pinyin": "again", "aliases": ["later"]}
  ])");
  auto items = add_not_cn_hot_words(request({"ChatGPT", "Quorle", " ポケモン "}, {{"c"}, {"y", "z"}, {"p"}}), quick());
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(*items, (std::vector<HotWordItem>{
                        {"Quorle", "kuo le", "", {"x", "y", "z"}},
                        {"ChatGPT", "chai ji pi ti", "", {"GPT", "c"}},
                    }));

  auto [system, user] = sent_texts();
  EXPECT_TRUE(system.starts_with("任务：\n对输入的English热词，生成适合中文 ASR 热词纠错的发音表示与可能出现的别名。\n\n要求：\n"))
      << system;
  EXPECT_TRUE(system.ends_with("\"aliases\": [\"Quorle\", \"kuo le\", \"kuol\"]\n  }\n]")) << system;
  // The words go out as typed, padding included, in a JSON array indented by two spaces.
  EXPECT_EQ(user, "请以 JSON 格式输出。\n\n[\n  \"ChatGPT\",\n  \"Quorle\",\n  \" ポケモン \"\n]");
  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_FALSE(log[0].has_header("x-api-token"));
  EXPECT_EQ((*json::parse(log[0].body))["model"], "my-model");
}

// Aliases alone are enough to trigger a request. The array sent is empty, so whatever word the
// model returns was not asked for and is dropped.
TEST_F(NotCnHotWords, AliasesWithoutWordsStillAskAndGiveNothing) {
  reply_with(R"([{"word":"A","pinyin":"a","aliases":[]}])");
  auto items = add_not_cn_hot_words(request({}, {{"x"}}), quick());
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(sent_texts().second, "请以 JSON 格式输出。\n\n[]");
}

// The error prefix tells two stages apart: content that is not one single JSON value, as with a
// second array after the first, and valid JSON of the wrong shape. An element without a word fails
// the whole call, whereas a blank word in an otherwise good reply is merely skipped.
TEST_F(NotCnHotWords, FailuresEndTheCallWithoutItems) {
  struct Case {
    const char* name;
    int status;
    std::string content;
    std::string error_prefix;
  } cases[] = {
      {"array wrapped in an object", 200, R"({"items":[{"word":"A"}]})",
       "Failed to parse not-cn hot words response: "},
      {"text after the array", 200, R"([{"word":"A"}] [])", "AI返回的不是有效的JSON格式: "},
      {"element without a word", 200, R"([{"pinyin":"a"}])", "Failed to parse not-cn hot words response: "},
      {"model call fails", 500, "", "LLM API failed with status 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    server_.clear_log();
    reply_with(c.content, c.status);
    auto items = add_not_cn_hot_words(request({"A"}, {{}}), quick());
    ASSERT_FALSE(items.ok()) << c.name;
    EXPECT_TRUE(items.error().starts_with(c.error_prefix)) << c.name << ": " << items.error();
  }
}

}  // namespace
}  // namespace quorle::ai
