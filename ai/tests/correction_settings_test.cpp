/*
 * Checks how the settings of a correction run are settled: the model for each of the two stages,
 * the endpoint with its key, and the language. The language is taken from the caller if given and
 * otherwise guessed from the text.
 */
#include "ai/correction_settings.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::ai {
namespace {

// Each stage takes its own model, then the shared one, then a built-in default that differs by
// stage. Values are trimmed and a blank one counts as missing, so a detection model of three
// spaces falls through to the default.
TEST(TwoStageLlm, ModelPerStage) {
  struct Case {
    std::optional<std::string> detection, correction;
    std::string model;
    std::string want_detection, want_correction;
  } cases[] = {
      {"   ", std::nullopt, "", "qwen3.5-plus", "mimo-v2.5-pro"},
      {std::nullopt, "  fix-model  ", "", "qwen3.5-plus", "fix-model"},
      {std::nullopt, std::nullopt, " shared ", "shared", "shared"},
      {"det", "", "shared", "det", "shared"},
  };
  for (const auto& c : cases) {
    TwoStageLlmArgs a;
    a.detection_model = c.detection;
    a.correction_model = c.correction;
    a.model = c.model;
    a.use_custom_llm_endpoint = true;
    const auto s = resolve_two_stage_correction_llm(a);
    EXPECT_EQ(s.detection_model, c.want_detection) << c.model;
    EXPECT_EQ(s.correction_model, c.want_correction) << c.model;
  }
}

TEST(TwoStageLlm, EndpointAndKey) {
  TwoStageLlmArgs a;
  a.endpoint = " http://own.example/v1/ ";
  a.api_key = " key ";
  a.api_token = "token";
  a.use_custom_llm_endpoint = true;
  auto s = resolve_two_stage_correction_llm(a);
  // A custom endpoint and its key pass through untouched, outer spaces included, unlike the model
  // names.
  EXPECT_EQ(s.endpoint, " http://own.example/v1/ ");
  EXPECT_EQ(s.api_key, " key ");

  testing::ScopedEnv env("API_URL", std::string("http://127.0.0.1:9//"));
  a.use_custom_llm_endpoint = false;
  s = resolve_two_stage_correction_llm(a);
  // Without the custom endpoint, trailing slashes of API_URL are removed before the path is added,
  // and api_token takes the place of api_key.
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9/api/quorle-llm/v1");
  EXPECT_EQ(s.api_key, "token");
}

TEST(CorrectionLanguage, GivenOrGuessed) {
  // Two kana after a thousand Han characters must still decide for Japanese, so neither a sample
  // of the beginning nor a share of the text would do.
  const std::string thousand_han = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "字";
    return s + "カナ";
  }();
  struct Case {
    std::optional<std::string> lang;
    std::string text;
    const char* want;
  } cases[] = {
      {"JA-JP", "hello", "ja"},
      {"  English ", "你好", "en"},
      {"中文", "hello", "zh"},
      {"ko", "你好", "ko"},
      {"", "你好世界", "zh"},
      {std::nullopt, thousand_han, "ja"},
      {std::nullopt, "中文字abcdefg", "en"},       // 3 of 10: exactly 0.3
      {std::nullopt, "中文字好abcdef", "zh"},      // 4 of 10
      {std::nullopt, " ,.!? \n", "en"},
      {std::nullopt, "中文字好，，，，，，", "zh"},  // fullwidth commas count, 4 of 10
      {std::nullopt, "中文字１２３４５６７", "en"},  // fullwidth digits count too
  };
  for (const auto& c : cases) EXPECT_EQ(pick_correction_language(c.lang, c.text), c.want) << c.text;
  // A missing or blank language normalises to no value, which is what lets the guess from the text
  // take over.
  EXPECT_EQ(normalize_correction_language(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_correction_language(" \t"), std::nullopt);
}

}  // namespace
}  // namespace quorle::ai
