/*
 * Runs the two commands by name through the app's dispatcher and compares each reply as one
 * string, "OK " plus JSON or "ERR " plus a message. The fixture's local server stands in for both
 * the chat endpoint, passed in the payload, and the service, found through API_URL. Tests queue
 * replies on it first, then make the calls, then read its log to check what was sent.
 */
#include "app/fast_correction_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

// The two commands as the page calls them, against a scripted chat endpoint
// and service on 127.0.0.1.
class FastCorrectionCommands : public ::testing::Test {
 protected:
  void SetUp() override { manage_command_state(app_.state); }

  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }

  // An empty optional leaves the needLlm key out, while a JSON null keeps the key with a null
  // value, so the two cases reach the command as different payloads.
  Json not_cn(std::optional<Json> need_llm) const {
    Json p{{"lang", "English"},
           {"words", {"ChatGPT", "Quorle"}},
           {"aliases", Json::array({Json::array({"gpt"}), Json::array({"kuo"})})},
           {"endpoint", server_.url("/v1/chat/completions")},
           {"apiKey", "sk-own-2c9d"},
           {"model", "m1"}};
    if (need_llm) p["needLlm"] = *need_llm;
    return p;
  }

  testing::ScriptServer server_;
  // Must stay below server_: members are initialised in declaration order, and this one needs the
  // server's URL.
  testing::ScopedEnv base_{"API_URL", server_.url()};
  AppContext app_;
};

TEST_F(FastCorrectionCommands, NotCnHotWordsWithAndWithoutTheModel) {
  const std::string packed =
      R"(OK [{"word":"ChatGPT","pinyin":"","first_letters":"","aliases":["gpt"]},)"
      R"({"word":"Quorle","pinyin":"","first_letters":"","aliases":["kuo"]}])";
  EXPECT_EQ(call("add_not_cn_hot_words_command", not_cn(false)), packed);
  // Left out (or null), the switch is off: nothing is sent anywhere.
  EXPECT_EQ(call("add_not_cn_hot_words_command", not_cn(std::nullopt)), packed);
  EXPECT_EQ(call("add_not_cn_hot_words_command", not_cn(nullptr)), packed);
  EXPECT_EQ(server_.count(), 0u);

  // The model's answer replaces the packed input: ChatGPT, absent from it, is gone from the
  // result, and the missing first_letters becomes "".
  server_.script("POST", "/v1/chat/completions",
                 {{200, json::dump(Json{{"choices", Json::array({Json{
                                                        {"message",
                                                         {{"content", R"([{"word":"Quorle","pinyin":"kuo le",)"
                                                                      R"("aliases":["kuole","kuo"]}])"}}}}})}})}});
  EXPECT_EQ(call("add_not_cn_hot_words_command", not_cn(true)),
            R"(OK [{"word":"Quorle","pinyin":"kuo le","first_letters":"","aliases":["kuole","kuo"]}])");
  // Stops the test here on a mismatch, since log()[0] needs an entry.
  ASSERT_EQ(server_.count(), 1u);
  EXPECT_EQ(server_.log()[0].header("Authorization"), "Bearer sk-own-2c9d");
}

TEST_F(FastCorrectionCommands, FastCorrectionAnswersTheSegmentsOrTheMappedError) {
  const Json args{{"segments", Json::array({Json{{"id", "s1"}, {"start", 0}, {"end", 1.5}, {"text", "ab"},
                                                 {"words", nullptr}}})},
                  {"maxSubtitleLength", 20},
                  {"apiToken", "tok-svc-81aa"},
                  {"from", "pc"}};
  // Replies are used in order, one per call. Both have status 200, so the second call's error
  // comes from the body's success flag.
  server_.script("POST", "/api/fast-correction/v2",
                 {{200, R"({"success":true,"result":{"segments":[{"id":1,"start":0,"end":1.5,"text":"a b"}]}})"},
                  {200, R"({"success":false,"error":"quota used up"})"}});
  // The service's numeric id 1 comes back as the string "1".
  EXPECT_EQ(call("fast_correction", args), R"(OK [{"id":"1","start":0.0,"end":1.5,"text":"a b"}])");
  EXPECT_EQ(call("fast_correction", args), "ERR Fast-correction API failed: quota used up");
  auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  // The null words field is dropped, and apiToken travels only in the header.
  EXPECT_EQ(log[0].body, R"({"segments":[{"id":"s1","start":0.0,"end":1.5,"text":"ab"}],"maxSubtitleLength":20,"from":"pc"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-svc-81aa");
}

}  // namespace
}  // namespace quorle::app
