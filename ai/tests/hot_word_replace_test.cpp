/*
 * Runs the whole replacement flow against a scripted local server that plays both the task API and
 * the model. The flow finds candidates, opens a task, sends the candidates in batches, applies the
 * decisions and closes the task. The fixture points the API addresses at the server through
 * environment variables, so these have to be set before a run starts. Later tests take single
 * steps on their own: one batch with its retry, the prompts and message the model sees, and the
 * edit of the segment texts.
 */
#include "ai/hot_word_replace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "testing/script_server.h"

namespace quorle::ai {
namespace {

using json::Json;
using testing::ScriptedReply;

const std::string kToken = "tok-hot-7c2e";
const std::string kChat = "/api/quorle-llm/v1";

// Wraps content the way a chat completion returns it. The fixed usage of 11 and 4 tokens lets a
// test work out the totals: three calls must report 33 input tokens.
std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                         {"usage", Json{{"prompt_tokens", 11}, {"completion_tokens", 4}}}});
}

// The decisions a cooperative model gives: replace every place with its first option.
std::string accept_all(const testing::LoggedRequest& r) {
  auto body = json::parse(r.body);
  std::string user = (*body)["messages"][1]["content"][0]["text"];
  auto items = json::parse(user.substr(user.find('{')));
  Json out = Json::array();
  for (const auto& item : (*items)["items"])
    out.push_back(Json{{"index", item["index"]}, {"replace", true}, {"target", item["candidates"][0]["word"]}});
  return json::dump(Json{{"items", out}});
}

std::vector<SubtitleSegment7> texts(std::size_t n, const std::string& text) {
  std::vector<SubtitleSegment7> out;
  // The single filler word matches nothing in the text, which makes it easy to see that replacing
  // text leaves the word list alone.
  for (std::size_t i = 0; i < n; ++i) out.push_back({i, text, double(i), double(i) + 1, {{"w", "w", 0, 1, {}, {}, {}}}});
  return out;
}

// No aliases and no pinyin, so each lowercase chatgpt in a text yields exactly one candidate and
// the number of segments sets the number of candidates.
const std::vector<HotWordEntry> kChatGpt{{"en", {{"ChatGPT", "", "", {}}}}};

class HotWordReplace : public ::testing::Test {
 protected:
  // Tests that need another answer script the same path again; otherwise a task starts and ends
  // successfully.
  void SetUp() override {
    ::setenv("API_URL", server_.url().c_str(), 1);
    ::setenv("QUORLE_TEST_LLM_PROXY", server_.url().c_str(), 1);
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":42}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
  }
  // The variables belong to the process, so leaving them set would send later tests to a server
  // that is gone.
  void TearDown() override {
    ::unsetenv("API_URL");
    ::unsetenv("QUORLE_TEST_LLM_PROXY");
  }
  std::vector<testing::LoggedRequest> requests(const std::string& path) const {
    return server_.log(path);
  }
  static std::string system_text(const testing::LoggedRequest& r) {
    return (*json::parse(r.body))["messages"][0]["content"][0]["text"];
  }
  struct Run {
    // A placeholder failure that run overwrites with the real result.
    Result<HotWordReplaceOutput> out = fail("");
    std::vector<std::string> events;
    std::string log;
  };
  // Takes options by value because it installs its own progress callback, replacing one set by the
  // caller. The callback refers to the local r, so it may only be called while the flow is
  // running.
  Run run(std::size_t n, HotWordReplaceOptions options = {}, const std::optional<std::string>& source = {}) {
    Run r;
    options.on_progress = [&r](std::uint64_t c, std::uint64_t t, float p) {
      r.events.push_back(std::to_string(c) + "/" + std::to_string(t) + " " + json::format_f32(p));
    };
    ::testing::internal::CaptureStdout();
    r.out = ai_hot_words_replace(records::to_text(texts(n, "use chatgpt now")), kToken, kChatGpt, source, options);
    // Capture has to end before returning, or the output of later assertions would be swallowed
    // too.
    r.log = ::testing::internal::GetCapturedStdout();
    return r;
  }

  testing::ScriptServer server_;
};

// Thirteen candidates make batches of 6, 6 and 1, all in one group. Thirty-one make five batches
// of 6 and one of 1, and that sixth batch forms a second group. Progress starts at 5 percent and
// moves once per group, so 5 of 6 shows as 83.33333, and the final count is reported twice.
TEST_F(HotWordReplace, BatchesOfSixFiveAtATime) {
  struct Case {
    std::size_t candidates;
    std::vector<std::string> events;
    std::vector<std::size_t> batch_sizes;
    int first_group;  // held until the whole first group is in flight
  } cases[] = {
      {13, {"0/3 5.0", "3/3 100.0", "3/3 100.0"}, {6, 6, 1}, 3},
      {31, {"0/6 5.0", "5/6 83.33333", "6/6 100.0", "6/6 100.0"}, {6, 6, 6, 6, 6, 1}, 5},
  };
  int first_group = 0;
  // One responder serves both cases, so it holds first_group by reference and sees the value set
  // for the current one.
  server_.respond("POST", kChat, [&first_group](const testing::LoggedRequest& r) {
    ScriptedReply reply{200, chat_reply(accept_all(r))};
    // Holding replies until the group is in flight proves that its batches really overlap. With 31
    // candidates the one-item batch must not be held: it runs alone in the second group and would
    // never see five requests in flight.
    if (first_group == 3 || system_text(r).find("输入一共有 6 条") != std::string::npos)
      reply.hold_until_in_flight = first_group;
    return reply;
  });
  for (const Case& k : cases) {
    first_group = k.first_group;
    // The checks below count requests exactly, so those of the previous case have to go first.
    server_.clear_log();
    auto r = run(k.candidates);
    ASSERT_TRUE(r.out.ok()) << r.out.error();
    EXPECT_EQ(r.out->corrected_count, k.candidates);
    EXPECT_EQ(r.out->segments.back().text, "use ChatGPT now");
    EXPECT_EQ(r.out->segments.back().words.size(), 1u);  // words are not touched
    EXPECT_EQ(r.events, k.events);
    EXPECT_NE(r.log.find("[AI热词纠错] 共 " + std::to_string(k.candidates) + " 个候选项\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(" segments, " + std::to_string(k.candidates) + " corrected, 耗时: "), std::string::npos);

    ASSERT_EQ(requests("/api/task/start_v2").size(), 1u);
    auto start = json::parse(requests("/api/task/start_v2")[0].body);
    EXPECT_EQ((*start)["type"], "hot_words_replace");
    auto chat = requests(kChat);
    ASSERT_EQ(chat.size(), k.batch_sizes.size());
    // Requests of one group may arrive in any order and batches of equal size share the same
    // prompt, so the prompts are compared as multisets.
    std::multiset<std::string> prompts, want;
    for (const auto& c : chat) {
      prompts.insert(system_text(c));
      EXPECT_EQ(c.header("Authorization"), "Bearer " + kToken);
    }
    for (auto size : k.batch_sizes) want.insert(hot_word_system_prompt(size));
    EXPECT_EQ(prompts, want);
    if (chat.size() > 5) {
      EXPECT_EQ(chat[5].in_flight, 1);  // the second group waits for the first
    }
    EXPECT_LE(server_.max_in_flight(), 5);
    auto end = json::parse(requests("/api/task/end").at(0).body);
    EXPECT_EQ((*end)["call_nums"], k.batch_sizes.size());
    // Usage is summed over all batches before the task is closed: 33 tokens for three calls, 66
    // for six.
    EXPECT_EQ((*end)["input_tokens"], 11 * k.batch_sizes.size());
    EXPECT_EQ((*end)["model_name"], "deepseek-v4-flash");
    EXPECT_EQ((*end)["segments"][0]["text"], "use ChatGPT now");
  }
}

// Only the exact lowercase source cli selects the other model; CLI, page and no source at all
// share the default. The task and the chat request have to name the same model.
TEST_F(HotWordReplace, ModelFollowsTheSource) {
  server_.respond("POST", kChat, [](const testing::LoggedRequest& r) { return ScriptedReply{200, chat_reply(accept_all(r))}; });
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "deepseek-v4-flash"}, {"cli", "qwen3.5-flash"}, {"CLI", "deepseek-v4-flash"}, {"page", "deepseek-v4-flash"}};
  for (const auto& [source, model] : cases) {
    server_.clear_log();
    ASSERT_TRUE(run(1, {}, source).out.ok());
    EXPECT_EQ((*json::parse(requests("/api/task/start_v2").at(0).body))["model_name"], model);
    EXPECT_EQ((*json::parse(requests(kChat).at(0).body))["model"], model);
  }
}

TEST_F(HotWordReplace, FailuresBeforeAnyModelCall) {
  // Folds the result and the captured log into one pair, so a case can check what the caller
  // receives next to what was printed.
  auto plain = [&](const std::string& segments, const std::vector<HotWordEntry>& entries) {
    ::testing::internal::CaptureStdout();
    auto r = ai_hot_words_replace(segments, kToken, entries, std::nullopt);
    auto log = ::testing::internal::GetCapturedStdout();
    return std::make_pair(r.ok() ? "OK " + hot_words_result_json(*r) : "ERR " + r.error(), log);
  };
  EXPECT_EQ(plain("[]", kChatGpt),
            std::make_pair(std::string("ERR Segments is empty"), std::string("[AI热词纠错] 输入 segments 为空，终止执行\n")));
  EXPECT_TRUE(plain("[{\"id\":1}]", kChatGpt).first.starts_with("ERR Failed to parse segments: ")) << plain("[{\"id\":1}]", kChatGpt).first;
  // No place to look at: the segments as read, no task, no call.
  auto none = plain(R"([{"id":4,"text":"use ChatGPT","start":0,"end":1}])", kChatGpt);
  // The segments come back even without changes, written in full: whole-number times gain a
  // decimal and the absent word list becomes an empty one.
  EXPECT_EQ(none.first, R"(OK {"segments":[{"id":4,"text":"use ChatGPT","start":0.0,"end":1.0,"words":[]}],"corrected_count":0})");
  EXPECT_NE(none.second.find("[AI热词纠错] 未发现候选项，跳过大模型处理\n"), std::string::npos);
  // Covers all the calls above: bad input and text without candidates end before a task is opened,
  // so nothing is charged or left open.
  EXPECT_EQ(server_.count(), 0u);

  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":false,"message":"AI调用次数不足"})"}});
  auto refused = plain(records::to_text(texts(1, "chatgpt")), kChatGpt);
  ASSERT_TRUE(refused.first.starts_with("ERR  ")) << refused.first;
  // The error itself begins with a blank. Skipping five characters removes "ERR " and that blank,
  // and the log line shows it as a second space after the tag.
  EXPECT_NE(refused.second.find("[AI热词纠错]  " + refused.first.substr(5) + "\n"), std::string::npos) << refused.second;
  EXPECT_TRUE(requests(kChat).empty());
}

// The flag is raised while the sixth and last request is being answered. That request still
// completes, but the check after its group ends the run, so there is no 6/6 event, no result and
// no closing call for the task.
TEST_F(HotWordReplace, CancelStopsBetweenGroupsAndLeavesTheTaskOpen) {
  // The flow has to clear the flag when it starts; otherwise this run would stop before sending
  // anything.
  std::atomic<bool> cancel{true};  // an earlier request does not stop this run
  server_.respond("POST", kChat, [&](const testing::LoggedRequest& r) {
    if (system_text(r).find("输入一共有 1 条") != std::string::npos) cancel = true;  // arrives in the last group
    return ScriptedReply{200, chat_reply(accept_all(r))};
  });
  HotWordReplaceOptions options;
  options.cancel = &cancel;
  auto r = run(31, options);
  ASSERT_FALSE(r.out.ok());
  EXPECT_EQ(r.out.error(), "用户取消执行");
  EXPECT_EQ(r.events, (std::vector<std::string>{"0/6 5.0", "5/6 83.33333"}));
  EXPECT_EQ(requests(kChat).size(), 6u);
  EXPECT_TRUE(requests("/api/task/end").empty());
}

// One batch of two places against replies a model really gives.
TEST_F(HotWordReplace, BatchRepliesRetriesAndFallbacks) {
  auto items = [](const std::string& body) { return R"({"items":[)" + body + "]}"; };
  const std::string yes0 = R"({"index":0,"replace":true,"target":"ChatGPT","reason":"产品"})";
  // The lowercase target still resolves to ChatGPT, since targets are compared by key.
  const std::string yes1 = R"({"index":1,"replace":true,"target":"chatgpt"})";
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    // Chat requests expected for the case. With 0 the number of requests is not checked.
    std::size_t calls;
    std::vector<bool> applied;
    std::string error;  // "" : the batch did not fall back
  } cases[] = {
      {"clean", {{200, chat_reply(items(yes0 + "," + yes1))}}, 1, {true, true}, ""},
      {"fenced", {{200, chat_reply("```json\n" + items(yes0 + "," + yes1) + "\n```")}}, 1, {true, true}, ""},
      {"cut off: the rest keep their text", {{200, chat_reply(R"({"items":[)" + yes0 + R"(,{"index":1,"repl)")}}, 1,
       {true, false}, ""},
      {"duplicate index: second try with stricter instructions",
       {{200, chat_reply(items(yes0 + "," + yes0))}, {200, chat_reply(items(yes0 + "," + yes1))}}, 2, {true, true}, ""},
      {"prose twice", {{200, chat_reply("我觉得应该替换。")}}, 2, {false, false},
       "Failed to parse AI decision batch: AI 返回内容中未找到 items 字段. 内容片段: 我觉得应该替换。"},
      {"indexes from 1: no second try", {{200, chat_reply(R"([{"index":1,"replace":true},{"index":2,"replace":true}])")}},
       1, {false, false}, "AI 返回缺少 index=0 的决策结果"},
      {"the call fails", {{500, "busy"}}, 0, {false, false}, "LLM API failed with status 500 Internal Server Error: busy"},
  };
  const auto candidates = find_hot_word_candidates(texts(2, "chatgpt"), kChatGpt);
  ASSERT_EQ(candidates.size(), 2u);
  for (const Case& k : cases) {
    server_.clear_log();
    // A single scripted reply also answers the second call, which is how the prose case fails
    // twice.
    server_.script("POST", kChat, k.replies);
    server_.script("POST", kChat + "/chat/completions", {{500, "busy"}});
    // The batch number 4 is arbitrary; it only has to come back unchanged so the flow can tell
    // which batch a result belongs to.
    auto r = run_hot_word_batch(candidates, {kToken, std::nullopt}, 4);
    EXPECT_EQ(r.batch_index, 4u);
    EXPECT_EQ(r.error.value_or(""), k.error) << k.name;
    EXPECT_EQ(r.calls, k.error.empty() ? k.calls : 0u) << k.name;  // a fallback drops its usage
    EXPECT_EQ(r.model, "deepseek-v4-flash");
    ASSERT_EQ(r.replacements.size(), 2u) << k.name;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.replacements[i].apply, k.applied[i]) << k.name << " " << i;
      EXPECT_EQ(r.replacements[i].span_text, "chatgpt");
      EXPECT_EQ(r.replacements[i].segment_index, i);
      // A failed batch still returns one entry per candidate, each carrying the error as its
      // reason, so the caller need not treat it differently.
      if (!k.error.empty()) {
        EXPECT_EQ(r.replacements[i].reason, "AI 热词纠错失败，已跳过: " + k.error);
      }
    }
    auto chat = requests(kChat);
    if (k.calls == 2) {
      ASSERT_EQ(chat.size(), 2u) << k.name;
      EXPECT_EQ(system_text(chat[0]), hot_word_system_prompt(2));
      EXPECT_EQ(system_text(chat[1]), hot_word_retry_prompt(2));
    } else if (k.calls == 1) {
      EXPECT_EQ(chat.size(), 1u) << k.name;
    }
  }
}

// A timeout costs only the batch it hits: the text stays as it was, progress still reaches 100
// percent and the task is closed with no calls counted.
TEST_F(HotWordReplace, SlowBatchFallsBackAtTheLimitAndTheRunAnswers) {
  ScriptedReply slow{200, chat_reply(R"({"items":[{"index":0,"replace":true,"target":"ChatGPT"}]})")};
  slow.delay = std::chrono::seconds(4);
  server_.script("POST", kChat, {slow});
  HotWordReplaceOptions options;
  options.batch_time_limit = std::chrono::seconds(1);
  const auto began = std::chrono::steady_clock::now();
  auto r = run(1, options);
  // Stopped at the limit, not when the reply came.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3500));
  ASSERT_TRUE(r.out.ok()) << r.out.error();
  EXPECT_EQ(r.out->corrected_count, 0u);
  EXPECT_EQ(r.out->segments[0].text, "use chatgpt now");
  EXPECT_NE(r.log.find("[AI热词纠错] 批次 0 处理失败，已回退为不替换: AI 热词纠错超时，超过 1 秒\n"), std::string::npos)
      << r.log;
  EXPECT_EQ(r.events, (std::vector<std::string>{"0/1 5.0", "1/1 100.0", "1/1 100.0"}));
  auto end = json::parse(requests("/api/task/end").at(0).body);
  EXPECT_EQ((*end)["call_nums"], 0);

  auto batch = run_hot_word_batch(find_hot_word_candidates(texts(1, "chatgpt"), kChatGpt),
                                  {kToken, std::nullopt, std::chrono::seconds(1)}, 0);
  // The reason kept with the replacement is worded differently from the error in the log, so each
  // text is pinned on its own.
  EXPECT_EQ(batch.replacements.at(0).reason, "AI 热词纠错超时，已跳过: 1 秒");
  // Without a choice the limit is a minute, for the flow and for a batch.
  EXPECT_EQ(HotWordReplaceOptions{}.batch_time_limit, std::chrono::seconds(60));
  EXPECT_EQ(HotWordCallSettings{}.time_limit, std::chrono::seconds(60));
}

TEST(HotWordRequest, WhatTheModelSees) {
  // 今天试一下 takes 15 bytes and 成川 another 6, hence the span from 15 to 21.
  HotWordCandidate c{"今天试一下成川的软件", "", "成川", {{"澄川", "alias", {"程川", "成川"}}, {"诚川", "pinyin", {}}}, 0, 15, 21};
  const std::string message = hot_word_user_message({c});
  // matchedAlias is the alias equal to the source, here the second in the list, and stays empty
  // for a pinyin option. exactAliasTargets names the words that have the source as an alias. The
  // exact text matters because it is what the model reads.
  EXPECT_EQ(message, R"({
  "items": [
    {
      "candidates": [
        {
          "aliases": [
            "程川",
            "成川"
          ],
          "matchType": "alias",
          "matchedAlias": "成川",
          "word": "澄川"
        },
        {
          "aliases": [],
          "matchType": "pinyin",
          "matchedAlias": "",
          "word": "诚川"
        }
      ],
      "currentText": "今天试一下成川的软件",
      "exactAliasTargets": "澄川",
      "index": 0,
      "nextText": "",
      "source": "成川"
    }
  ]
})");
  c.options.erase(c.options.begin());
  // With the alias option gone, only the pinyin one is left and no word claims the source, so the
  // field says 无 instead of staying empty. The index is simply the number passed in.
  EXPECT_EQ(hot_word_candidate_json(3, c)["exactAliasTargets"], "无");

  const std::string prompt = hot_word_system_prompt(12);
  // The newline count guards the long middle of the prompt, which the checks of its start and end
  // do not cover.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 38);
  EXPECT_TRUE(prompt.starts_with("你是一个“字幕纠错助手”，只负责判断是否进行热词替换。\n\n【任务】\n"));
  EXPECT_TRUE(prompt.ends_with("\n  ]\n}\n\n额外要求：\n- 输入一共有 12 条 items，输出也必须有 12 条，且 index 必须一一对应\n"
                               "- 每条 item 的 `target` 都必须填写候选项中的标准词 `word`，不要填写 alias"));
  EXPECT_EQ(hot_word_retry_prompt(12), prompt + "\n\n\n补充要求：\n- 严格输出合法 JSON\n- 每个 item 只能出现一次 `index` 字段\n"
                                                "- 不要输出重复字段\n- 不要输出 markdown 代码块");
}

// Replacements run from the highest start down. In the first case ABCDEF is three bytes longer
// than abc, so applying it first would move xyz from 11 to 14 and its stored span would no longer
// fit. With the overlap, B turns the text into 01234B9, where the span of A no longer holds
// 234567, so A is skipped.
TEST(HotWordApply, FromTheEndAndOnlyWhereTheSpanStands) {
  auto seg = [](std::uint64_t id, std::string text) {
    return SubtitleSegment7{id, std::move(text), 0, 1, {{"abc", "abc", 0, 1, {}, {}, {}}}};
  };
  // The segment argument is a position in the list and not an id: 0 means the segment whose id is
  // 9.
  auto rep = [](std::uint64_t segment, std::uint64_t start, std::uint64_t end, std::string span, std::string target,
                bool apply = true) { return HotWordReplacement{std::move(span), std::move(target), "r", segment, start, end, apply}; };
  struct Case {
    const char* name;
    std::string text;
    // In the last case the bytes 1 to 3 do equal the stored span, but they begin inside 中, so
    // replacing them would leave broken UTF-8.
    std::vector<HotWordReplacement> replacements;
    std::string want;
    std::size_t count;
  } cases[] = {
      {"two places, the later first", "abc 456789 xyz", {rep(0, 0, 3, "abc", "ABCDEF"), rep(0, 11, 14, "xyz", "X")},
       "ABCDEF 456789 X", 2},
      {"overlap: the one starting later wins", "0123456789", {rep(0, 2, 8, "234567", "A"), rep(0, 5, 9, "5678", "B")},
       "01234B9", 1},
      {"a target equal to its span counts", "abc", {rep(0, 0, 3, "abc", "abc")}, "abc", 1},
      {"not applied, changed bytes, out of range, empty, mid-character, no such segment",
       "中文abc",
       {rep(0, 6, 9, "abc", "X", false), rep(0, 6, 9, "abd", "X"), rep(0, 7, 10, "bc?", "X"), rep(0, 3, 3, "", "X"),
        rep(0, 1, 3, "\xb8\xad", "X"), rep(7, 0, 1, "x", "y")},
       "中文abc", 0},
  };
  for (const Case& k : cases) {
    std::vector<SubtitleSegment7> segments{seg(9, k.text), seg(10, "x")};
    ::testing::internal::CaptureStdout();
    // Edits the segments in place and returns how many replacements were written, including one
    // whose target equals its span.
    const std::size_t count = apply_hot_word_decisions(segments, k.replacements);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(segments[0].text, k.want) << k.name;
    EXPECT_EQ(count, k.count) << k.name;
    // The second segment is never named, so it shows that edits stay within their own segment.
    EXPECT_EQ(segments[1].text, "x");
    EXPECT_EQ(segments[0].words, seg(9, "").words) << k.name;
    if (k.count == 2) {
      // The later place is logged first, which shows the order of work, and the line carries the
      // segment id.
      EXPECT_TRUE(log.starts_with("[AI热词纠错] segment 9: 'xyz' -> 'X' (r)\n")) << log;
    }
  }
}

}  // namespace
}  // namespace quorle::ai
