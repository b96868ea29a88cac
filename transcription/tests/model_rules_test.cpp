/*
 * Pins the name rules by tables of inputs and expected results, then the file lookup against a
 * real temp folder with a folder and files in it. Many names come in near pairs, so that a change
 * in matching order, letter case or trimming shows up in one of them.
 */
#include "transcription/model_rules.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::transcription {
namespace {

TEST(ModelRules, DetectBackend) {
  struct Case {
    const char* name;
    std::optional<std::string> backend;
  } cases[] = {
      {"qwen3-canary", "canary"},       {"voxtral 4b", "voxtral4b"},       {"voxtral-mini-4b", "voxtral"},
      {"cohereparakeet", "parakeet"},   {"whisper-large-v3", std::nullopt}, {"", std::nullopt},
      {"Qwen3-ASR-0.6B", "qwen3"},      {"voxtral-4b-mini", "voxtral4b"},  {"granite-speech-3.3-2b", "granite"},
      {"my_parakeet_model", "parakeet"}, {"qwen3asr", "qwen3"},
  };
  // Precedence goes by the backend list, not by position in the name: "qwen3-canary" is canary.
  // The 4b variant needs its mark right after the name, so "voxtral-mini-4b" is plain voxtral.
  for (const auto& c : cases) EXPECT_EQ(detect_sonus_backend(c.name), c.backend) << c.name;
}

TEST(ModelRules, CanonicalName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\models\\ggml-Qwen3-ASR-1.7B-q8_0.gguf", "qwen3-asr-1.7b-q8_0"},
      {"a/b\\c.gguf", "c"},
      {"GGML-x.GGUF", "ggml-x.gguf"},
      {"ggml-ggml-x", "x"},
      {"  x.gguf.gguf ", "x"},
  };
  // "GGML-x.GGUF" keeps both ends: prefix and suffix are matched in lower case only, before the
  // name is lowered.
  for (const auto& c : cases) EXPECT_EQ(canonical_model_name(c.in), c.out) << c.in;
}

TEST(ModelRules, LanguageAndModelTests) {
  for (const char* l : {" JA ", "Japanese", "日语", "日本語", "ja-jp"}) EXPECT_TRUE(is_japanese_lang(l)) << l;
  for (const char* l : {"ja_JP", "jpn", "ja-JP-x", ""}) EXPECT_FALSE(is_japanese_lang(l)) << l;
  for (const char* m : {"nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf", "Parakeet-TDT-0.6B-JA"})
    EXPECT_TRUE(is_parakeet_ja_model(m)) << m;
  for (const char* m : {"parakeet-tdt-0.6b-jap", "parakeet-tdt-0.6b"}) EXPECT_FALSE(is_parakeet_ja_model(m)) << m;
  // The ending alone is enough here, even in capitals, but an ending with nothing before it is
  // not.
  EXPECT_TRUE(is_sonus_model("model.GGUF"));
  EXPECT_TRUE(is_sonus_model("granite-speech"));
  EXPECT_FALSE(is_sonus_model(".gguf"));
  EXPECT_FALSE(is_sonus_model("ggml-large.bin"));
}

TEST(ModelRules, Candidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(model_file_candidates("  x.gguf  "), V{"x.gguf"});
  // Here the ending is matched by case, so a second one is added. The outer parentheses keep the
  // macro from splitting the list at its commas.
  EXPECT_EQ(model_file_candidates("x.GGUF"), (V{"x.GGUF", "x.GGUF.gguf"}));
  EXPECT_EQ(model_file_candidates("parakeet-tdt-0.6b-ja"),
            (V{"parakeet-tdt-0.6b-ja", "parakeet-tdt-0.6b-ja.gguf", "nvidia-parakeet-tdt-0.6b-ja.gguf",
               "nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf"}));
  EXPECT_EQ(model_file_candidates("parakeet-tdt-0.6b-ja.gguf"), V{"parakeet-tdt-0.6b-ja.gguf"});
  EXPECT_EQ(model_file_candidates("cohere-transcribe-q8_0"),
            (V{"cohere-transcribe-q8_0", "cohere-transcribe-q8_0.gguf", "cohere-transcribe.gguf"}));
  EXPECT_TRUE(model_file_candidates("   ").empty());
}

TEST(ModelRules, LookupPrefersFolderAndReportsMissing) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "qwen3-asr-0.6b-q8_0");
  testing::write_file(dir / "qwen3-asr-0.6b-q8_0.gguf", "x");
  testing::write_file(dir / "nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf", "x");
  // Both the folder and the .gguf file are candidates for this name; with the ending written out,
  // only the file is.
  EXPECT_EQ(*find_sonus_model_file_in("qwen3-asr-0.6b-q8_0", dir.path()), dir / "qwen3-asr-0.6b-q8_0");
  EXPECT_EQ(*find_sonus_model_file_in("qwen3-asr-0.6b-q8_0.gguf", dir.path()), dir / "qwen3-asr-0.6b-q8_0.gguf");
  EXPECT_EQ(*find_sonus_model_file_in("parakeet-tdt-0.6b-ja", dir.path()),
            dir / "nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf");
  auto missing = find_sonus_model_file_in(" nope ", dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "模型未找到： nope ，请将模型放置在 " + dir.path().string() + " 下");
}

}  // namespace
}  // namespace quorle::transcription
