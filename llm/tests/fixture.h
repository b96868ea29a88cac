#pragma once
// Shared by the client tests: a scripted local service reached through
// API_URL, no proxy variables, and the key and token that must never show up
// in any output (tests/no_secrets.cmake greps the whole run for them).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing/script_server.h"

namespace quorle::llm::test {

inline const std::string kKey = "sk-test-8c1f2e7d";
inline const std::string kToken = "tok-test-5d7a9b3c";

inline void clear_proxy_env() {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_env();
    ::setenv("API_URL", server_.url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("API_URL");
    clear_proxy_env();
  }
  using Reply = testing::ScriptedReply;
  static Reply json_reply(int status, std::string body) { return Reply{status, std::move(body)}; }

  testing::ScriptServer server_;
};

}  // namespace quorle::llm::test
