#pragma once
// A local stand-in for the maker's service and proxy (reached through
// API_URL) that translates each SRT block of a chat request by a rule of
// the test, and counts what it was asked.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>

#include "records/json.h"
#include "testing/script_server.h"
#include "translation/srt_blocks.h"

namespace quorle::translation::test {

inline const std::string kKey = "sk-test-3e9a1c55";
inline const std::string kToken = "tok-test-7b2d04f1";
inline const std::string kChatPath = "/api/quorle-llm/v1/chat/completions";

// The SRT text a chat request carries (its user message, else its system prompt).
inline std::string request_srt(const testing::LoggedRequest& r) {
  auto body = json::parse(r.body);
  if (!body.ok()) return {};
  std::string user, system;
  for (const auto& m : (*body)["messages"]) {
    std::string text = m["content"][0]["text"].get<std::string>();
    (m["role"] == "user" ? user : system) = text;
  }
  return parse_translation_blocks(user).empty() ? system : user;
}

inline std::string chat_reply(const std::string& content, int prompt = 10, int completion = 5) {
  return json::dump(json::Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
                               {"usage",
                                {{"prompt_tokens", prompt},
                                 {"completion_tokens", completion},
                                 {"total_tokens", prompt + completion}}}});
}

class ChatService : public ::testing::Test {
 protected:
  // Block text -> its translation; `call` counts chat requests from 0.
  using Rule = std::function<std::string(const std::string& text, int call)>;

  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    ::setenv("API_URL", server_.url().c_str(), 1);
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":77}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    translate_with([](const std::string& t, int) { return "译" + t; });
  }
  void TearDown() override { ::unsetenv("API_URL"); }

  void translate_with(Rule rule) { set_rule(std::move(rule), 0); }
  void set_rule(Rule rule, int hold_until) {
    calls_ = 0;
    server_.respond("POST", kChatPath, [this, rule, hold_until](const testing::LoggedRequest& r) {
      int call = calls_++;
      Blocks blocks = parse_translation_blocks(request_srt(r));
      for (auto& b : blocks) b.text = rule(b.text, call);
      testing::ScriptedReply reply{200, chat_reply(blocks_to_srt_text(blocks))};
      reply.hold_until_in_flight = hold_until;
      return reply;
    });
  }

  std::vector<testing::LoggedRequest> requests(const std::string& path) const {
    return server_.log(path);
  }
  json::Json end_body() const {
    auto ends = requests("/api/task/end");
    EXPECT_EQ(ends.size(), 1u);
    return ends.empty() ? json::Json() : *json::parse(ends.back().body);
  }
  std::string endpoint() const { return server_.url(kChatPath); }

  testing::ScriptServer server_;
  std::atomic<int> calls_{0};
};

}  // namespace quorle::translation::test
