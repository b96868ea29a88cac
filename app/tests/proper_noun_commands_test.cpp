/*
 * Checks the proper-noun correction command from the call to its traffic: one scripted server
 * plays both the task service and the chat proxy, and the tests compare the reply text, the
 * progress events and the logged requests. A run opens a task, sends candidate lines to the proxy
 * in batches, applies what comes back and closes the task. The environment variables that lead the
 * command to the scratch folder and the server must be set before it runs, so the fixture holds
 * them as members. Tests swap the proxy's answer to reach correction, failure, grouping and
 * cancelling.
 */
#include "app/proper_noun_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "llm/llm.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

// Chat requests arrive on this path of the same server that plays the task service, so one log
// shows both kinds of traffic and a test can tell them apart by path.
constexpr const char* kProxy = "/api/quorle-llm/v1";

// The command as the page calls it, against a scripted service and chat
// proxy on 127.0.0.1, with hot words in a scratch data folder.
class ProperNounCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_.path() / "com.quorle");
    // The alias "chat gbt" is what lets a line be corrected even when the chat reply leaves it
    // unchanged; the first test depends on this entry.
    testing::write_file(data_.path() / "com.quorle" / "hot_words.json",
                        R"([{"lang":"en","hot_words":[{"word":"ChatGPT","aliases":["chat gbt"]}]}])");
    // One entry serves repeated runs as well: the failed-batch test makes two corrections against
    // it. The id is a number here but comes back as the string "31" when the task is closed.
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":31}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    manage_command_state(app_.state);
    app_.emit = [this](const std::string&, const std::string& event, const Json& payload) {
      // The lock keeps events_ whole should an event arrive on a thread other than the test's.
      // Tests read the list without it, after the command has returned.
      std::lock_guard lock(mu_);
      events_.push_back(event + " " + json::dump(payload));
    };
  }

  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }

  // The key and the token have different values so that a test can search the logged requests and
  // tell which of the two was sent.
  std::string correct(const std::string& segments_json) {
    return call("ai_proper_noun_correct_subtitle", Json{{"segmentsJson", segments_json},
                                                        {"apiKey", "sk-own-key-91"},
                                                        {"apiToken", "tok-maker-17"},
                                                        {"customRules", nullptr}});
  }

  // Segments with one word per space-separated piece of their text.
  static std::string segments(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Json words = Json::array();
      std::size_t from = 0;
      while (from < texts[i].size()) {
        // The last piece has no space after it, so find gives npos and min turns that into the
        // text's length. For "Hello world" the pieces end at 5 and 11, and from becomes 6 and then
        // 12, which ends the loop. An empty text gives no words, and two spaces in a row would
        // give an empty one.
        auto space = std::min(texts[i].find(' ', from), texts[i].size());
        auto w = texts[i].substr(from, space - from);
        words.push_back(Json{{"text", w}, {"word", w}, {"start", i}, {"end", i + 1}});
        from = space + 1;
      }
      list.push_back(Json{{"id", i}, {"text", texts[i]}, {"start", i}, {"end", i + 1}, {"words", words}});
    }
    return json::dump(list);
  }

  static std::string chat_reply(const Json& content) {
    // The content is dumped twice on purpose: a chat reply carries its message as a string, so the
    // JSON answer has to sit inside the outer JSON as escaped text.
    return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", json::dump(content)}}}}})}});
  }

  // The items a batch request carried.
  static Json sent_items(const testing::LoggedRequest& r) {
    auto body = json::parse(r.body);
    std::string user = (*body)["messages"][1]["content"][0]["text"];
    // The user message is a fixed instruction followed directly by JSON, so cutting off the
    // instruction's length leaves text that parses. A change to how the prompt is put together
    // breaks this helper first.
    return (*json::parse(user.substr(llm::kJsonInstruction.size())))["items"];
  }

  // A reply that gives every line back unchanged.
  static testing::ScriptedReply echo(const testing::LoggedRequest& r) {
    Json items = Json::array();
    // A request names a line's text "target_text" while a reply names it "text"; the index is
    // carried over because the command matches answers to lines by it.
    for (const auto& item : sent_items(r)) items.push_back(Json{{"index", item["index"]}, {"text", item["target_text"]}});
    return {200, chat_reply(Json{{"items", items}})};
  }

  std::vector<testing::LoggedRequest> requests_to(const std::string& path) const {
    return server_.log(path);
  }

  // Declaration order matters: home_ reads data_.path(), and api_ and proxy_ read server_.url(),
  // so the folder and the server must be built first. Destruction runs backwards, so app_ goes
  // while the server and the variables still exist.
  testing::TempDir data_;
  testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
  testing::ScriptServer server_;
  testing::ScopedEnv api_{"API_URL", server_.url()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", server_.url()};
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ProperNounCommand, CorrectsLinesAndWordsWithTheLoginToken) {
  server_.respond("POST", kProxy, [](const testing::LoggedRequest&) {
    return testing::ScriptedReply{
        200, chat_reply(Json{
                 {"items",
                  {
                      // Unchanged: the user's hot word steps in.
                      {{"index", 1}, {"text", "我用 chat gbt 写代码"}, {"corrections", Json::array()}},
                      // Listed corrections that give the text: text and words change.
                      {{"index", 2},
                       {"text", "这是 Claude Code 的新功能"},
                       {"corrections", {{{"wrong", "Cloud"}, {"correct", "Claude"}, {"start", 7}, {"end", 12}}}}},
                      // Corrections that do not give the text: only the words change.
                      {{"index", 4},
                       {"text", "用 AA 写了"},
                       {"corrections", {{{"wrong", "aa"}, {"correct", "AA"}, {"start", 4}, {"end", 6}}}}},
                      // A changed text without usable corrections changes nothing.
                      {{"index", 5}, {"text", "用 bb 写了"}},
                  }}})};
  });
  const std::string reply =
      correct(segments({"大家好", "我用 chat gbt 写代码", "这是 Cloud Code 的新功能", "Hello world", "用 aa 写",
                        "用 bb 写"}));
  auto word = [](const char* text, int at) {
    return std::string(R"({"text":")") + text + R"(","word":")" + text + R"(","start":)" + json::format_f64(at) +
           R"(,"end":)" + json::format_f64(at + 1) + R"(,"confidence":null,"probability":null})";
  };
  auto segment = [&](int id, const char* text, std::vector<const char*> words) {
    std::string out = R"({"id":)" + std::to_string(id) + R"(,"text":")" + text + R"(","start":)" +
                      json::format_f64(id) + R"(,"end":)" + json::format_f64(id + 1) + R"(,"words":[)";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) out += ',';
      out += word(words[i], id);
    }
    return out + "]}";
  };
  // Offsets count UTF-8 bytes: "我用 " takes 3 + 3 + 1 = 7, so "chat gbt" runs from 7 to 15. Segment
  // 1 changes its text but keeps its words, segment 4 the reverse, and segment 5 changes neither,
  // so corrected_count is 3.
  const std::string want =
      "OK {\"segments\":[" + segment(0, "大家好", {"大家好"}) + "," +
      segment(1, "我用 ChatGPT 写代码", {"我用", "chat", "gbt", "写代码"}) + "," +
      segment(2, "这是 Claude Code 的新功能", {"这是", "Claude", "Code", "的新功能"}) + "," +
      segment(3, "Hello world", {"Hello", "world"}) + "," + segment(4, "用 aa 写", {"用", "AA", "写"}) + "," +
      segment(5, "用 bb 写", {"用", "bb", "写"}) +
      R"(],"corrected_count":3,"corrections":[[],[{"correct":"ChatGPT","wrong":"chat gbt","start":7,"end":15}],)"
      R"([{"correct":"Claude","wrong":"Cloud","start":7,"end":12}],[],[{"correct":"AA","wrong":"aa","start":4,"end":6}],[]]})";
  EXPECT_EQ(reply, want);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(ai_correction_progress {"current":0,"percentage":0.0,"total":4})",
                         R"(ai_correction_progress {"current":4,"percentage":100.0,"total":4})",
                     }));

  auto start = json::parse(requests_to("/api/task/start_v2").at(0).body);
  EXPECT_EQ((*start)["type"], "ai_proper_noun_correction");
  auto end = json::parse(requests_to("/api/task/end").at(0).body);
  EXPECT_EQ((*end)["type"], "ai_proper_noun_correction");
  EXPECT_EQ((*end)["call_nums"], 1);
  EXPECT_EQ((*end)["task_id"], "31");
  EXPECT_EQ((*end)["segments"][2]["text"], "这是 Claude Code 的新功能");
  // The proxy and the service see the login token; the user's own key goes nowhere.
  ASSERT_EQ(requests_to(kProxy).size(), 1u);
  // The log is walked without a path filter, so the task calls are held to the same rule as the
  // chat call.
  for (const auto& r : server_.log()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-maker-17") << r.path;
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("sk-own-key-91"), std::string::npos) << k;
    EXPECT_EQ(r.body.find("sk-own-key-91"), std::string::npos) << r.path;
  }
}

TEST_F(ProperNounCommand, EndsEarlyWithoutCandidatesOrSegments) {
  // Both input errors are found before a task is opened, which the request count of 0 confirms.
  EXPECT_EQ(correct("[]"), "ERR Segments is empty");
  EXPECT_TRUE(correct("{").starts_with("ERR Failed to parse segments: ")) << correct("{");
  EXPECT_EQ(server_.count(), 0u);

  const std::string input = segments({"大家好", "Hello world"});
  const std::string reply = correct(input);
  EXPECT_TRUE(reply.ends_with(R"(,"corrected_count":0,"corrections":[[],[]]})")) << reply;
  // With no candidates there is a single event, at 100 percent of a total of 0, so the percentage
  // cannot come from dividing by the total. The task is still opened and closed, with the type
  // "correction" and one call counted.
  EXPECT_EQ(events_, (std::vector<std::string>{R"(ai_correction_progress {"current":0,"percentage":100.0,"total":0})"}));
  auto end = json::parse(requests_to("/api/task/end").at(0).body);
  EXPECT_EQ((*end)["type"], "correction");
  EXPECT_EQ((*end)["call_nums"], 1);
  EXPECT_TRUE(requests_to(kProxy).empty());

  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":false,"message":"余额不足"})"}});
  EXPECT_EQ(correct(input), "ERR  余额不足");
}

TEST_F(ProperNounCommand, FailedBatchesCountTheirLines) {
  // Three lines of three words fill the first batch; the fourth starts the second.
  const std::vector<std::string> lines{"一 a b c", "二 d e f", "三 g h i", "四 j k l"};
  struct Case {
    const char* name;
    Json second_batch_items;  // the first batch always answers with an unknown index
    std::vector<std::string> events;
    int call_nums;
  } cases[] = {
      {"second batch answers nothing",
       Json::array(),
       {R"({"current":0,"percentage":0.0,"total":4})", R"({"current":3,"percentage":75.0,"total":4})",
        R"({"current":3,"percentage":75.0,"total":4})"},
       1},
      {"every batch fails",
       Json::array({{{"index", 99}}}),
       {R"({"current":0,"percentage":0.0,"total":4})", R"({"current":3,"percentage":75.0,"total":4})",
        R"({"current":4,"percentage":100.0,"total":4})"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the events are emptied for each case because the checks below read the first
    // closing request and compare the whole event list.
    server_.clear_log();
    events_.clear();
    server_.respond("POST", kProxy, [&c](const testing::LoggedRequest& r) {
      // The batches are told apart by size, three lines against one, so the answer does not depend
      // on which request arrives first.
      const bool first = sent_items(r).size() == 3;
      return testing::ScriptedReply{
          200, chat_reply(Json{{"items", first ? Json::array({{{"index", 99}}}) : c.second_batch_items}})};
    });
    const std::string input = segments(lines);
    const std::string reply = correct(input);
    EXPECT_TRUE(reply.ends_with(R"(,"corrected_count":0,"corrections":[[],[],[],[]]})")) << reply;
    std::vector<std::string> events;
    for (const auto& e : c.events) events.push_back("ai_correction_progress " + e);
    EXPECT_EQ(events_, events);
    auto end = json::parse(requests_to("/api/task/end").at(0).body);
    EXPECT_EQ((*end)["call_nums"], c.call_nums);
  }
}

// Eleven batches of ten words each: a group of ten calls together, then one.
std::vector<std::string> eleven_full_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 11; ++i) lines.push_back("第" + std::to_string(i) + "行 a b c d e f g h i j");
  return lines;
}

TEST_F(ProperNounCommand, ElevenBatchesRunAsTenThenOne) {
  // A cancel left from before the run is dropped when it starts.
  EXPECT_EQ(call("cancel_ai_operation", Json::object()), "OK null");
  int seen = 0;
  server_.respond("POST", kProxy, [&seen](const testing::LoggedRequest& r) {
    auto reply = echo(r);
    // The first ten are held until all ten are in flight, so overlap does not depend on timing.
    if (++seen <= 10) reply.hold_until_in_flight = 10;
    return reply;
  });
  const std::string reply = correct(segments(eleven_full_lines()));
  EXPECT_TRUE(reply.starts_with("OK ")) << reply;
  const auto calls = requests_to(kProxy);
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(server_.max_in_flight(), 10);
  // The last call starts alone, after the first group was joined.
  EXPECT_EQ(calls[10].in_flight, 1);
  // One event at the start and one per batch make 12. After ten batches the value is 10 / 11 *
  // 100, and 90.909096 shows the rounding of single precision.
  ASSERT_EQ(events_.size(), 12u);
  EXPECT_EQ(events_[10], R"(ai_correction_progress {"current":10,"percentage":90.909096,"total":11})");
  EXPECT_EQ(events_[11], R"(ai_correction_progress {"current":11,"percentage":100.0,"total":11})");
}

TEST_F(ProperNounCommand, CancelStopsBeforeTheNextGroup) {
  int seen = 0;
  server_.respond("POST", kProxy, [this, &seen](const testing::LoggedRequest& r) {
    if (++seen == 1) {
      // The cancel is sent while the first group is being answered, since the test's own thread is
      // still waiting inside correct at that moment.
      EXPECT_EQ(call("cancel_ai_operation", Json::object()), "OK null");
    }
    return echo(r);
  });
  EXPECT_EQ(correct(segments(eleven_full_lines())), "ERR 用户取消执行");
  // The running group finished; the next was never sent and the task stays open.
  EXPECT_EQ(requests_to(kProxy).size(), 10u);
  EXPECT_TRUE(requests_to("/api/task/end").empty());
  // One starting event and ten for the finished group: the batches already under way still report
  // their progress after the cancel.
  EXPECT_EQ(events_.size(), 11u);
}

}  // namespace
}  // namespace quorle::app
