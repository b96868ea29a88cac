#include "platform/service_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorle::platform {
namespace {

TEST(ServiceBase, BuiltInAddressIsAnHttpsOrigin) {
  std::string base = builtin_api_base_url();
  ASSERT_TRUE(base.starts_with("https://"));
  EXPECT_EQ(base.find('/', 8), std::string::npos);  // no path, no trailing slash
  EXPECT_EQ(default_llm_endpoint(), base + "/api/quorle-llm/v1");
}

TEST(ServiceBase, ApiUrlOverridesOnlyWhenItHoldsText) {
  const std::string builtin = builtin_api_base_url();
  struct Case {
    const char* env;  // null: unset
    std::string base;
    std::string line;  // printed on standard output
  } cases[] = {
      {nullptr, builtin, ""},
      {"", builtin, ""},
      {"   ", builtin, ""},
      {"\xff\xfe", builtin, ""},  // not UTF-8
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "[API] Using runtime API_URL: http://127.0.0.1:9/\n"},
      {" http://h:1 ", " http://h:1 ", "[API] Using runtime API_URL:  http://h:1 \n"},
      // Credentials in the override never reach the log.
      {"https://user:secret@h/p?key=abc", "https://user:secret@h/p?key=abc",
       "[API] Using runtime API_URL: https://<redacted>@h/p?<redacted>\n"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("API_URL", c.env, 1);
    } else {
      ::unsetenv("API_URL");
    }
    ::testing::internal::CaptureStdout();
    std::string base = api_base_url();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(base, c.base) << (c.env ? c.env : "unset");
    EXPECT_EQ(out, c.line);
    // Callers join with plain concatenation: a trailing slash is kept.
    EXPECT_EQ(base + "/api/task/end", c.base + "/api/task/end");
  }
  ::unsetenv("API_URL");
}

}  // namespace
}  // namespace quorle::platform
