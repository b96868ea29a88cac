/*
 * Runs the two subtitle split commands through the dispatcher and checks their replies as exact
 * text. The rule-based split needs no service; the model split talks to a scripted server that
 * stands for both the proxy and the service and logs what it receives. The fixture points the
 * environment at that server before each test and collects the emitted events. Both tests use the
 * same nine-word sentence, built with one second per word, so the expected times can be read off
 * the word positions.
 */
#include "app/ai_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

// The split commands as the page calls them; the model split against a
// scripted proxy and service on 127.0.0.1.
class AiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("API_URL", server_.url().c_str(), 1);
    ::setenv("QUORLE_TEST_LLM_PROXY", server_.url().c_str(), 1);
    // The commands look their shared state up by type, so it is registered before the first call.
    manage_command_state(app_.state);
    // Each event is kept as its name, a blank and the payload's JSON, so a test can compare whole
    // lines. The lock allows emit to be called from another thread.
    app_.emit = [this](const std::string&, const std::string& event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(event + " " + json::dump(payload));
    };
  }
  void TearDown() override {
    ::unsetenv("API_URL");
    ::unsetenv("QUORLE_TEST_LLM_PROXY");
  }

  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }

  static std::string sentence(std::uint64_t id, const std::string& text, double end) {
    Json words = Json::array();
    double at = 0;
    std::size_t from = 0;
    // For the last word find gives npos, which min turns into the text's length; from then becomes
    // length + 1 and ends the loop.
    while (from <= text.size()) {
      auto space = std::min(text.find(' ', from), text.size());
      auto w = text.substr(from, space - from);
      words.push_back(Json{{"text", w}, {"word", w}, {"start", at}, {"end", at + 1}});
      at += 1;
      from = space + 1;
    }
    // As a list of one segment, the form the commands take.
    return json::dump(Json::array({Json{{"id", id}, {"text", text}, {"start", 0}, {"end", end}, {"words", words}}}));
  }

  testing::ScriptServer server_;
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The cut falls before "and", which leaves pieces of 3 and 6 words: the limit of 5 is not a hard
// one for the rules. The pieces are numbered anew from 0, whatever the id of the source segment (7
// here), and each takes its times from its own words.
TEST_F(AiCommands, SplitSubtitleByRules) {
  const std::string segments = sentence(7, "I went home and then we ate dinner together", 9);
  const std::string reply = call("split_subtitle", Json{{"segmentsJson", segments}, {"maxLineLength", 5}});
  // Each word as the reply writes it: one second long, no scores.
  auto words = [](std::initializer_list<std::pair<const char*, int>> list) {
    // Built by hand rather than with Json, so that the order of the keys and the form of the
    // numbers (3.0, not 3) are checked too.
    std::string out;
    for (auto [w, at] : list) {
      if (!out.empty()) out += ',';
      out += R"({"text":")";
      out += w;
      out += R"(","word":")";
      out += w;
      out += R"(","start":)";
      out += json::format_f64(at);
      out += R"(,"end":)";
      out += json::format_f64(at + 1);
      out += R"(,"confidence":null,"probability":null,"punctuation":null})";
    }
    return out;
  };
  std::string want = R"(OK {"segments":[{"id":0,"text":"I went home","start":0.0,"end":3.0,"words":[)";
  want += words({{"I", 0}, {"went", 1}, {"home", 2}});
  want += R"(]},{"id":1,"text":"and then we ate dinner together","start":3.0,"end":9.0,"words":[)";
  want += words({{"and", 3}, {"then", 4}, {"we", 5}, {"ate", 6}, {"dinner", 7}, {"together", 8}});
  want += R"(]}],"split_count":1})";
  EXPECT_EQ(reply, want);
  EXPECT_EQ(call("split_subtitle", Json{{"segmentsJson", "[]"}, {"maxLineLength", 5}}), "ERR Segments is empty");
}

// One split makes three requests: the task's start, the model call and the task's end. The reply
// must use the model's pieces, and the user's own API key must not appear in any of them.
TEST_F(AiCommands, AiSplitSendsProgressAndKeepsTheUsersKeyAtHome) {
  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":3}})"}});
  server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
  // The model's content is a string that itself holds a JSON array, hence the escaped quotes. Its
  // two pieces of 4 and 5 words add up to the sentence, so the first one ends at 4.0 and no
  // fallback is counted.
  server_.script("POST", "/api/quorle-llm/v1",
                 {{200, R"({"choices":[{"message":{"content":"[\"I went home and\", \"then we ate dinner together\"]"}}]})"}});
  const std::string segments = sentence(7, "I went home and then we ate dinner together", 9);
  const std::string reply = call("ai_split_subtitle", Json{{"segmentsJson", segments},
                                                           {"maxLineLength", 5},
                                                           {"apiKey", "sk-own-key-91"},
                                                           {"apiToken", "tok-maker-17"},
                                                           {"language", "en"},
                                                           {"from", nullptr}});
  EXPECT_TRUE(reply.starts_with(R"(OK {"segments":[{"id":0,"text":"I went home and","start":0.0,"end":4.0,)")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("split_count":1,"fallback_count":0})")) << reply;
  // One event before the only segment, one after it and a closing one, so 100 percent is reported
  // twice.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(ai_split_progress {"current":0,"percentage":0.0,"total":1})",
                         R"(ai_split_progress {"current":1,"percentage":100.0,"total":1})",
                         R"(ai_split_progress {"current":1,"percentage":100.0,"total":1})",
                     }));
  // Looks through the headers and the body of each logged request; the bearer token must be the
  // apiToken.
  for (const auto& r : server_.log()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-maker-17") << r.path;
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("sk-own-key-91"), std::string::npos) << k;
    EXPECT_EQ(r.body.find("sk-own-key-91"), std::string::npos) << r.path;
  }
  // Also keeps the loop above from passing on an empty log.
  EXPECT_EQ(server_.log().size(), 3u);
}

}  // namespace
}  // namespace quorle::app
