/*
 * Checks how call arguments, a stored model name and the proxy address combine into the settings
 * of a model call. Choosing between proxy and own endpoint comes first, because key and model
 * follow from it: the proxy gets the token and the stored model, an own endpoint gets the caller's
 * key and model or the default. The fixture supplies the store and the proxy through environment
 * variables.
 */
#include "ai/llm_settings.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::ai {
namespace {

class LlmSettingsFromArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_.path() / "com.quorle");
    testing::write_file(data_.path() / "com.quorle" / "app.json", R"({"ai_model_config":{"chapter":"stored-m"}})");
  }
  // Declared before home_, whose initialiser reads this path; members are built in order of
  // declaration.
  testing::TempDir data_;
  testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", std::string("http://127.0.0.1:9")};
};

TEST_F(LlmSettingsFromArgs, EndpointKeyModelAndConcurrency) {
  const std::string proxy = "http://127.0.0.1:9/api/quorle-llm/v1";
  // An absent concurrency becomes the default 3, while an explicit 0 is passed on. On the proxy
  // the argument "m" loses to "stored-m".
  struct Case {
    const char* name;
    LlmArgs args;
    std::string endpoint, key, model;
    std::uint64_t concurrency;
  } cases[] = {
      {"empty endpoint: proxy with the token", {"", std::nullopt, "m", std::nullopt, std::nullopt, "tok"},
       proxy, "tok", "stored-m", 3},
      {"own key never goes to the proxy", {std::nullopt, "own", std::nullopt, false, 7, "tok"},
       proxy, "tok", "stored-m", 7},
      {"spaces are an endpoint", {"   ", "own", std::nullopt, true, std::nullopt, "tok"},
       "   ", "own", "qwen3.5-flash", 3},
      {"token never goes to an own endpoint", {"http://own/v1", std::nullopt, "", true, 0, "tok"},
       "http://own/v1", "", "qwen3.5-flash", 0},
      {"custom model", {"http://own/v1", "k", "mine", true, std::nullopt, "tok"},
       "http://own/v1", "k", "mine", 3},
  };
  for (const auto& c : cases) {
    auto s = llm_settings_from_args(c.args, "chapter", "qwen3.5-flash", 3);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(s->endpoint, c.endpoint) << c.name;
    EXPECT_EQ(s->api_key, c.key) << c.name;
    EXPECT_EQ(s->model, c.model) << c.name;
    EXPECT_EQ(s->concurrency, c.concurrency) << c.name;
  }
}

TEST_F(LlmSettingsFromArgs, StoredModelFailureIsTheError) {
  // Overwrites the readable store from SetUp. The error is returned instead of falling back to the
  // default model.
  testing::write_file(data_.path() / "com.quorle" / "app.json", "{broken");
  auto s = llm_settings_from_args(LlmArgs{}, "chapter", "qwen3.5-flash", 3);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("获取 store 失败: ")) << s.error();
  // The custom switch does not read the store at all.
  LlmArgs custom;
  custom.use_custom_llm_endpoint = true;
  EXPECT_TRUE(llm_settings_from_args(custom, "chapter", "qwen3.5-flash", 3).ok());
}

// The match is case-sensitive, and a missing source is treated like an unknown one.
TEST(HotWordModel, OnlyExactCliPicksTheFastModel) {
  EXPECT_EQ(hot_word_model_for_source("cli"), "qwen3.5-flash");
  EXPECT_EQ(hot_word_model_for_source("CLI"), "deepseek-v4-flash");
  EXPECT_EQ(hot_word_model_for_source(std::nullopt), "deepseek-v4-flash");
}

}  // namespace
}  // namespace quorle::ai
