/*
 * Reads TranscriptOptions from JSON values and compares the rewritten record or the error with an
 * exact string. Unlike errors from reading text, these carry no line and column. The rows cover
 * the object form, the array form and the defaults that fill in for missing entries.
 */
#include <gtest/gtest.h>

#include "records/tests/read_back.h"
#include "records/transcript_options.h"

namespace {

using quorle::TranscriptOptions;
using quorle::testing::via_value;

// A default stands in for a missing key, not for a null: an explicit null model is a type error.
// When several required keys are missing, the first in declared order is named, here `api_token`
// ahead of `audio_duration`.
TEST(TranscriptOptions, ReadFromValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Shared by the object row and the seven-element array row, which must both end with the same
  // defaults for the entries they leave out.
  const char* defaults =
      R"({"audio_file_path":"a.wav","main_language":"zh","api_token":"t","max_line_length":20,)"
      R"("remote_transcription_model":"qwen3-asr-flash","audio_duration":1.5,"enable_ai_correction":false,)"
      R"("enable_ai_split":true,"enable_ai_hot_words_replace":true,"hot_words":[]})";
  // Arrays may stop early only where the remaining fields have defaults. Seven elements are enough
  // because the last three are defaulted; six fail because `enable_ai_correction` is required.
  const Case cases[] = {
      {R"({"audio_file_path":"a.wav","main_language":"zh","api_token":"t","max_line_length":20,)"
       R"("audio_duration":1.5,"enable_ai_correction":false,"video_path":"x"})",
       defaults},
      {R"({"audio_file_path":"a.wav","main_language":"zh","api_token":"t","max_line_length":20,)"
       R"("audio_duration":1.5,"enable_ai_correction":false,"remote_transcription_model":null})",
       "error: invalid type: null, expected a string"},
      {R"({"audio_file_path":"a.wav","main_language":"zh","max_line_length":20})", "error: missing field `api_token`"},
      {R"({"audio_file_path":"a.wav","main_language":"zh","api_token":"t","max_line_length":20.0,)"
       R"("audio_duration":1,"enable_ai_correction":false})",
       "error: invalid type: floating point `20.0`, expected u32"},
      {R"({"audio_file_path":"a.wav","main_language":"zh","api_token":"t","max_line_length":-1,)"
       R"("audio_duration":1,"enable_ai_correction":false})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"(["a.wav","zh","t",20,"qwen3-asr-flash",1.5,false])", defaults},
      {R"(["a.wav","zh","t",20,"m",1.5,false,false,false,[{"lang":"zh","hot_words":[]}]])",
       R"({"audio_file_path":"a.wav","main_language":"zh","api_token":"t","max_line_length":20,)"
       R"("remote_transcription_model":"m","audio_duration":1.5,"enable_ai_correction":false,)"
       R"("enable_ai_split":false,"enable_ai_hot_words_replace":false,"hot_words":[{"lang":"zh","hot_words":[]}]})"},
      {R"(["a.wav","zh","t",20,"m",1.5])", "error: invalid length 6, expected struct TranscriptOptions with 10 elements"},
      {R"(["a.wav","zh","t",20,"m"])", "error: invalid length 5, expected struct TranscriptOptions with 10 elements"},
      // The defaulted model is taken, then the required duration is missing.
      {R"(["a.wav","zh","t",20])", "error: invalid length 5, expected struct TranscriptOptions with 10 elements"},
      {R"(["a.wav","zh","t",20,"m",1.5,false,true,true,[],1])",
       "error: invalid length 11, expected fewer elements in array"},
      {R"("x")", "error: invalid type: string \"x\", expected struct TranscriptOptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<TranscriptOptions>(c.in), c.out) << c.in;
}

}  // namespace
