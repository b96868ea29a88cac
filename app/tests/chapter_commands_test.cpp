/*
 * Drives generate_chapters end to end through dispatch_command and compares the reply text and the
 * emitted events with exact expectations. SetUp prepares the command state, records every emitted
 * event in events_ and scripts the HTTP answers. call() then sends one request and blocks until
 * its reply arrives, so the assertions look at events_ only after that reply.
 */
#include "app/chapter_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

#include "app/dispatcher.h"
#include "app/state.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

// generate_chapters as the page calls it, against a scripted proxy and
// service on 127.0.0.1.
class ChapterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy variable inherited from the shell could divert the requests meant for the loopback
    // server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    manage_command_state(app_.state);
    // Events are flattened to "window event payload" strings, so a test can compare a whole
    // sequence at once. The lock allows emit to be called from another thread.
    app_.emit = [this](const std::string& window, const std::string& event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(window + " " + event + " " + json::dump(payload));
    };
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":5}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    // The model's answer is JSON carried as a string inside the outer JSON. The spaces around the
    // title are deliberate: the expected reply has it trimmed, and start 2 comes back as 2.0.
    const std::string content = R"({"chapters":[{"start":2,"title":" 开场 ","content":"大家好"}]})";
    server_.script("POST", "/api/quorle-llm/v1",
                   {{200, json::dump(Json{{"choices", {{{"message", {{"content", content}}}}}},
                                          {"usage", {{"total_tokens", 42}}}})}});
  }

  std::string call(Json payload) {
    // A promise can't be copied, so the reply callback holds it through a shared_ptr, which also
    // keeps it alive until the callback has run.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    Invoke req{"generate_chapters", std::move(payload), false, "main", nullptr};
    req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(dispatch_command(app_, std::move(req)));
    // Blocks until reply is called; a command that never replies would hang the test here.
    auto r = future.get();
    return r.ok() ? "OK " + *r : "ERR " + r.error();
  }

  // Declaration order matters: members are built top to bottom, so data_ and server_ must exist
  // before the environment overrides that read their path and URL.
  testing::TempDir data_;
  testing::ScriptServer server_;
  testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", server_.url()};
  testing::ScopedEnv api_{"API_URL", server_.url()};
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ChapterCommands, RepliesWithChaptersTokensAndDuration) {
  // A cancel left over from an earlier operation does not stop this run.
  app_.state.get<AiOperationCancelFlag>()->flag->store(true);
  const std::string reply = call(Json{{"segmentsJson", R"([{"start":1.5,"end":3.2,"text":"  大家好 "}])"},
                                      {"prompt", "按主题"},
                                      {"apiToken", "tok"},
                                      {"concurrencyLimit", 3}});
  // The duration varies from run to run, so it is matched as digits while the rest of the reply is
  // fixed.
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(
          R"(OK \{"chapters":\[\{"start":2\.0,"title":"开场","content":"大家好"\}\],"tokens":42,"duration":\d+\})")))
      << reply;
  // One segment makes total 1, so progress goes from 0/1 to 1/1, or 0.0 to 100.0. The full event
  // is expected twice, and the order counts.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(main chapter_progress {"current":0,"percentage":0.0,"total":1})",
                         R"(main chapter_progress {"current":1,"percentage":100.0,"total":1})",
                         R"(main chapter_progress {"current":1,"percentage":100.0,"total":1})",
                     }));
  EXPECT_FALSE(app_.state.get<AiOperationCancelFlag>()->flag->load());
}

TEST_F(ChapterCommands, ErrorsAreTheReply) {
  // An empty segment list must fail before the first progress event, which is why events_ has to
  // stay empty.
  EXPECT_EQ(call(Json{{"segmentsJson", "[]"}, {"prompt", ""}, {"apiToken", "tok"}}), "ERR Segments is empty");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace quorle::app
