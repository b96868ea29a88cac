#include "app/hot_word_replace_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include "app/dispatcher.h"
#include "app/state.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

const std::string kChat = "/api/quorle-llm/v1";
const std::string kToken = "tok-maker-5d1";
const std::string kOwnKey = "sk-own-key-77";

std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                         {"usage", Json{{"prompt_tokens", 5}, {"completion_tokens", 2}}}});
}

std::string user_text(const testing::LoggedRequest& r) {
  return (*json::parse(r.body))["messages"][1]["content"][0]["text"];
}

// A model that takes the first hot word of every place; for a line split it
// answers nothing usable, so the rule lines stay.
testing::ScriptedReply cooperative(const testing::LoggedRequest& r) {
  const std::string user = user_text(r);
  auto request = json::parse(user.substr(user.find('{')));
  if (!request || !request->contains("items")) return {200, chat_reply("[]")};
  Json out = Json::array();
  for (const auto& item : (*request)["items"])
    out.push_back(Json{{"index", item["index"]}, {"replace", true}, {"target", item["candidates"][0]["word"]}});
  return {200, chat_reply(json::dump(Json{{"items", out}}))};
}

// The two commands as the page calls them, against a scripted proxy and
// service on 127.0.0.1.
class HotWordReplaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_command_state(app_.state);
    app_.emit = [this](const std::string&, const std::string& event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(event + " " + json::dump(payload));
    };
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":8}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    server_.respond("POST", kChat, cooperative);
  }

  struct Outcome {
    std::string reply;
    std::vector<std::string> lines;  // lines of standard output with `tag`
  };
  Outcome call(const std::string& name, Json payload, const std::string& tag) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    Invoke req{name, std::move(payload), false, "main", nullptr};
    req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(dispatch_command(app_, std::move(req)));
    auto r = future.get();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Neither the login token nor the user's key is ever printed.
    EXPECT_EQ(printed.find(kToken), std::string::npos);
    EXPECT_EQ(printed.find(kOwnKey), std::string::npos);
    std::istringstream out(printed);
    Outcome o{r.ok() ? "OK " + *r : "ERR " + r.error(), {}};
    for (std::string line; std::getline(out, line);)
      if (line.starts_with(tag)) o.lines.push_back(line);
    return o;
  }
  std::vector<testing::LoggedRequest> requests(const std::string& path) const {
    return server_.log(path);
  }
  void expect_no_own_key() const {
    for (const auto& r : server_.log()) {
      EXPECT_EQ(r.header("Authorization"), r.path == kChat ? "Bearer " + kToken : r.header("Authorization")) << r.path;
      for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find(kOwnKey), std::string::npos) << k;
      EXPECT_EQ(r.body.find(kOwnKey), std::string::npos) << r.path;
    }
  }

  testing::ScriptServer server_;
  testing::ScopedEnv api_url_{"API_URL", server_.url()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", server_.url()};
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(HotWordReplaceCommands, ReplaceSendsProgressAndAnswersTheSegments) {
  Json segments = Json::array();
  for (int i = 0; i < 13; ++i) segments.push_back(Json{{"id", i}, {"text", "use chatgpt"}, {"start", i}, {"end", i + 1}});
  const Json hotwords = Json::array({Json{{"lang", "en"}, {"hotWords", Json::array({Json{{"word", "ChatGPT"}}})}}});
  struct Case {
    Json from;
    std::string model;
  } cases[] = {{nullptr, "deepseek-v4-flash"}, {"cli", "qwen3.5-flash"}};
  for (const Case& k : cases) {
    server_.clear_log();
    events_.clear();
    auto o = call("ai_hot_words_replace_subtitle_2",
                  Json{{"segmentsJson", json::dump(segments)}, {"apiKey", kOwnKey}, {"apiToken", kToken},
                       {"hotwords", hotwords}, {"from", k.from}},
                  "[AI热词纠错] 共");
    EXPECT_TRUE(o.reply.starts_with(R"(OK {"segments":[{"id":0,"text":"use ChatGPT","start":0.0,"end":1.0,"words":[]},)"))
        << o.reply;
    EXPECT_TRUE(o.reply.ends_with(R"(],"corrected_count":13})")) << o.reply;
    EXPECT_EQ(o.lines, (std::vector<std::string>{"[AI热词纠错] 共 13 个候选项"}));
    EXPECT_EQ(events_, (std::vector<std::string>{
                           R"(ai_hot_words_replace_progress {"current":0,"percentage":5.0,"total":3})",
                           R"(ai_hot_words_replace_progress {"current":3,"percentage":100.0,"total":3})",
                           R"(ai_hot_words_replace_progress {"current":3,"percentage":100.0,"total":3})",
                       }));
    ASSERT_EQ(requests(kChat).size(), 3u);
    EXPECT_EQ((*json::parse(requests(kChat)[0].body))["model"], k.model);
    EXPECT_EQ((*json::parse(requests("/api/task/end").at(0).body))["call_nums"], 3);
    expect_no_own_key();
  }
}

TEST_F(HotWordReplaceCommands, FastCorrectionLocalSplitsThenReplaces) {
  const Json segments = Json::array({
      Json{{"id", "a"},
           {"text", "成川用chatgpt开发"},
           {"start", 0},
           {"end", 3},
           {"words", Json::array({Json{{"text", "成川用"}, {"start", 0}, {"end", 1}},
                                  Json{{"text", "chatgpt"}, {"start", 1}, {"end", 2}},
                                  Json{{"text", "开发"}, {"start", 2}, {"end", 3}}})}},
      Json{{"id", "b"}, {"text", "好"}, {"start", 3}, {"end", 4}, {"words", nullptr}},
  });
  const Json en_groups = Json::array({Json{{"lang", "en"}, {"hot_words", Json::array({Json{{"word", "ChatGPT"}}})}},
                                      Json{{"lang", "en-us"}, {"hot_words", Json::array({Json{{"word", "OpenAI"}}})}}});
  const std::string stored = R"([{"lang":"zh","hot_words":[{"word":"澄川","aliases":["成川"]}]}])";
  struct Case {
    const char* name;
    Json hotwords;       // null: not given
    std::string stored;  // hot_words.json; "": none
    std::string step3;   // the line after the proper-noun one
    std::string first;   // the first reply segment
  } cases[] = {
      {"given groups are used unfiltered", en_groups, stored,
       "[FAST-CORRECTION-LOCAL] Step 3: AI Hot Words Replace (2 groups, lang='zh')",
       R"({"id":"0","start":0.0,"end":3.0,"text":"成川用ChatGPT开发","words":[{"text":"成川用","start":0.0,"end":1.0},)"
       R"({"text":"chatgpt","start":1.0,"end":2.0},{"text":"开发","start":2.0,"end":3.0}]})"},
      {"an empty list means the stored ones", Json::array(), stored,
       "[FAST-CORRECTION-LOCAL] Step 3: AI Hot Words Replace (1 groups, lang='zh')",
       R"({"id":"0","start":0.0,"end":3.0,"text":"澄川用chatgpt开发",)"},
      {"nothing stored", nullptr, "",
       "[FAST-CORRECTION-LOCAL] No hotwords available, skipping hot words replace (lang='zh')",
       R"({"id":"0","start":0.0,"end":3.0,"text":"成川用chatgpt开发",)"},
  };
  for (const Case& k : cases) {
    server_.clear_log();
    events_.clear();
    testing::TempDir data;
    testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    if (!k.stored.empty()) {
      std::filesystem::create_directories(data / "com.quorle");
      testing::write_file(data / "com.quorle" / "hot_words.json", k.stored);
    }
    auto o = call("fast_correction_local",
                  Json{{"segments", segments}, {"maxSubtitleLength", 30}, {"apiToken", kToken}, {"from", "page"},
                       {"apiKey", kOwnKey}, {"language", "en"}, {"hotwords", k.hotwords}},
                  "[FAST-CORRECTION-LOCAL]");
    ASSERT_TRUE(o.reply.starts_with("OK [" + k.first)) << k.name << "\n" << o.reply;
    EXPECT_TRUE(o.reply.ends_with(R"({"id":"1","start":3.0,"end":4.0,"text":"好"}])")) << o.reply;  // no words key
    ASSERT_EQ(o.lines.size(), k.step3.starts_with("[FAST-CORRECTION-LOCAL] Step 3") ? 10u : 9u) << k.name;
    const std::vector<std::string> head(o.lines.begin(), o.lines.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "[FAST-CORRECTION-LOCAL] Starting AI split then correction...",
                        "[FAST-CORRECTION-LOCAL] Input segments count: 2",
                        "[FAST-CORRECTION-LOCAL] Max subtitle length: 30",
                        "[FAST-CORRECTION-LOCAL] From: page",
                        "[FAST-CORRECTION-LOCAL] Step 1: AI Split",
                        "[FAST-CORRECTION-LOCAL] Split complete: 2 segments, 0 splits",
                        "[FAST-CORRECTION-LOCAL] Step 2: AI Proper Noun Correction disabled temporarily (lang='zh')",
                        k.step3,
                    }))
        << k.name;
    if (o.lines.size() == 10) {
      EXPECT_EQ(o.lines[8], "[FAST-CORRECTION-LOCAL] Hot words replace complete: 2 segments, 1 corrected");
    }
    EXPECT_TRUE(o.lines.back().starts_with("[FAST-CORRECTION-LOCAL] SUCCESS: Total time ")) << o.lines.back();
    EXPECT_TRUE(o.lines.back().ends_with("s, output 2 segments")) << o.lines.back();

    EXPECT_EQ(events_, (std::vector<std::string>{
                           R"(ai_correction_progress {"current":0,"percentage":0.0,"stage":"split","total":3})",
                           R"(ai_correction_progress {"current":3,"percentage":100.0,"stage":"complete","total":3})",
                       }));
    // Each step is its own task, and the hot words ask the command line's model.
    std::vector<std::string> tasks;
    for (const auto& r : requests("/api/task/start_v2")) {
      auto body = json::parse(r.body);
      tasks.push_back(std::string((*body)["type"]) + " " + std::string((*body)["model_name"]));
    }
    std::vector<std::string> want{"ai_split qwen3.5-flash"};
    if (o.lines.size() == 10) want.push_back("hot_words_replace qwen3.5-flash");
    EXPECT_EQ(tasks, want) << k.name;
    for (const auto& r : requests(kChat)) EXPECT_EQ((*json::parse(r.body))["model"], "qwen3.5-flash");
    expect_no_own_key();
  }
}

TEST_F(HotWordReplaceCommands, FastCorrectionLocalFailures) {
  const Json one = Json::array({Json{{"id", "a"}, {"text", "用chatgpt"}, {"start", 0}, {"end", 1}}});
  const Json groups = Json::array({Json{{"lang", "en"}, {"hot_words", Json::array({Json{{"word", "ChatGPT"}}})}}});
  auto payload = [&](Json segments, std::uint32_t max) {
    return Json{{"segments", std::move(segments)}, {"maxSubtitleLength", max}, {"apiToken", kToken}, {"from", "page"},
                {"apiKey", kOwnKey}, {"language", "zh"}, {"hotwords", groups}};
  };
  const std::vector<std::string> both_events{
      R"(ai_correction_progress {"current":0,"percentage":0.0,"stage":"split","total":3})",
      R"(ai_correction_progress {"current":3,"percentage":100.0,"stage":"complete","total":3})"};

  EXPECT_EQ(call("fast_correction_local", payload(Json::array(), 30), "").reply, "ERR Segments is empty");
  EXPECT_EQ(events_, both_events);

  // The hot-word step's task is refused after a good split: no segments come back.
  events_.clear();
  server_.script("POST", "/api/task/start_v2",
                 {{200, R"({"success":true,"result":{"id":8}})"}, {200, R"({"success":false,"message":"no"})"}});
  auto refused = call("fast_correction_local", payload(one, 30), "");
  EXPECT_TRUE(refused.reply.starts_with("ERR AI hot words replace failed:  ")) << refused.reply;
  EXPECT_EQ(events_, both_events);

  // A cancel request while the split runs is seen once the split has ended.
  events_.clear();
  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":8}})"}});
  auto flag = app_.state.get<AiOperationCancelFlag>()->flag;
  flag->store(true);  // from before the call: cleared
  server_.respond("POST", kChat, [flag](const testing::LoggedRequest&) {
    flag->store(true);
    return testing::ScriptedReply{200, chat_reply("[]")};
  });
  const Json long_line = Json::array({Json{
      {"id", "a"}, {"text", "I went home and then we ate"}, {"start", 0}, {"end", 7},
      {"words", Json::array({Json{{"text", "I"}, {"start", 0}, {"end", 1}}, Json{{"text", "went"}, {"start", 1}, {"end", 2}},
                             Json{{"text", "home"}, {"start", 2}, {"end", 3}}, Json{{"text", "and"}, {"start", 3}, {"end", 4}},
                             Json{{"text", "then"}, {"start", 4}, {"end", 5}}, Json{{"text", "we"}, {"start", 5}, {"end", 6}},
                             Json{{"text", "ate"}, {"start", 6}, {"end", 7}}})}}});
  auto cancelled = call("fast_correction_local", payload(long_line, 3), "[FAST-CORRECTION-LOCAL] User");
  EXPECT_EQ(cancelled.reply, "ERR 用户取消执行");
  EXPECT_EQ(cancelled.lines, (std::vector<std::string>{"[FAST-CORRECTION-LOCAL] User cancelled after split"}));
  EXPECT_EQ(events_, both_events);

  // An id that is a number fails the arguments: nothing runs, nothing is sent.
  events_.clear();
  server_.clear_log();
  auto bad = call("fast_correction_local",
                  payload(Json::array({Json{{"id", 1}, {"text", "x"}, {"start", 0}, {"end", 1}}}), 30), "");
  EXPECT_TRUE(bad.reply.starts_with("ERR ")) << bad.reply;
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server_.count(), 0u);
}

}  // namespace
}  // namespace quorle::app
