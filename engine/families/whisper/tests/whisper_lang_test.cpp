// Languages, language detection on the hand-set model, and the tokenizer.

#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;

// Checks the parts of the engine that surround the transcription itself: language names and
// detection, word splitting and tokenizing, the log sink and the option defaults. Detection and
// tokenizing build a small hand-set model in a temporary directory and free the context at the
// end, while the other tests need no model. Messages are checked through a LogCapture, which must
// exist before the call whose output it is to hold.
TEST(WhisperLang, Lookups) {
  const std::pair<const char*, int> ids[] = {{"en", 0}, {"english", 0}, {"yue", 99}, {"cantonese", 99}, {"de", 2}};
  for (const auto& [name, id] : ids) EXPECT_EQ(whisper_lang_id(name), id) << name;
  LogCapture log;
  EXPECT_EQ(whisper_lang_id("English"), -1);
  EXPECT_TRUE(log.has("whisper_lang_id: unknown language 'English'\n"));
  EXPECT_STREQ(whisper_lang_str(99), "yue");
  EXPECT_STREQ(whisper_lang_str(0), "en");
  EXPECT_EQ(whisper_lang_str(100), nullptr);
  EXPECT_TRUE(log.has("whisper_lang_str: unknown language id 100\n"));
}

TEST(WhisperLang, DetectionOnTheHandSetModel) {
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, qt::whisper_hand_model("de"));
  ASSERT_NE(ctx, nullptr);
  // The frame count is (samples - 200) / 160 + 1 in whole numbers, here 159800 / 160 = 998, plus 1
  // = 999.
  std::vector<float> pcm(160000, 0.0f);  // 10 s: n_len_org 999
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), 160000, 2), 0);
  ASSERT_EQ(ctx->state->mel.n_len_org, 999);
  // Filling with -1 makes an entry that detection fails to write show up as a wrong sum below.
  std::vector<float> probs(100, -1.0f);
  EXPECT_EQ(whisper_lang_auto_detect_with_state(ctx, ctx->state, 0, 2, probs.data()), whisper_lang_id("de"));
  EXPECT_NEAR(std::accumulate(probs.begin(), probs.end(), 0.0), 1.0, 1e-5);
  EXPECT_EQ(std::max_element(probs.begin(), probs.end()) - probs.begin(), 2);
  EXPECT_GT(probs[2], 0.99f);

  // Results fit an offset cut to whole 10 ms frames, rounding toward zero: -5 becomes frame 0 and
  // passes, -10 becomes frame -1 and fails. At the other end 9980 is frame 998, the last of 999,
  // and 9990 is frame 999, one past it. The two failures have separate codes, -1 and -2; 2 is the
  // id of "de".
  const struct {
    int offset_ms, result;
    const char* message;
  } offsets[] = {
      {-5, 2, nullptr},
      {-10, -1, "whisper_lang_auto_detect_with_state: offset -10ms is before the start of the audio\n"},
      {9980, 2, nullptr},
      {9990, -2, "whisper_lang_auto_detect_with_state: offset 9990ms is past the end of the audio (9990ms)\n"},
  };
  for (const auto& c : offsets) {
    LogCapture log;
    // The probabilities are optional: with a null pointer the call still returns the language id.
    EXPECT_EQ(whisper_lang_auto_detect_with_state(ctx, ctx->state, c.offset_ms, 1, nullptr), c.result) << c.offset_ms;
    if (c.message) {
      EXPECT_TRUE(log.has(c.message)) << log.text();
    }
  }
  whisper_context_free(ctx);
}

TEST(WhisperTokenizer, WordSplitIsThePattern) {
  std::regex pattern;
  // The locale has to be set before the pattern, because imbue discards a pattern already
  // assigned. The classic locale keeps [[:alpha:]] to ASCII, so the bytes of é and of the Chinese
  // text fall into the "neither space, letter nor digit" class.
  pattern.imbue(std::locale::classic());
  pattern.assign(R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
  const char* texts[] = {
      "Hello world",
      "Hello  world",
      "it's we're I'll they'd",
      "x'y 'q",
      "  leading",
      "trailing  ",
      "a\tb\n\nc",
      "12abc 34 5.6",
      "?!, ...  --x",
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 ok",
      " ' '' ",
      "",
      "end.  ",
      " \t x",
  };
  for (const char* text : texts) {
    std::vector<std::string> expect;
    std::string rest = text;
    std::smatch m;
    // Each round takes the leftmost match and goes on with what follows it. "Hello  world" gives
    // "Hello", " ", " world": the lookahead makes the run of two spaces give one back, which then
    // joins the next word. The match points into rest, so it is copied out before rest is
    // replaced. An empty text yields no words.
    while (std::regex_search(rest, m, pattern)) {
      expect.push_back(m.str(0));
      rest = m.suffix();
    }
    EXPECT_EQ(whisper_split_words(text), expect) << '"' << text << '"';
  }
}

TEST(WhisperTokenizer, Tokens) {
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, qt::whisper_hand_model(), false, false);
  ASSERT_NE(ctx, nullptr);
  const auto& vocab = ctx->vocab.token_to_id;
  whisper_token_id out[16];
  EXPECT_EQ(whisper_tokenize(ctx, "Hello world", out, 16), 2);
  EXPECT_EQ(out[0], vocab.at("Hello"));
  EXPECT_EQ(out[1], qt::kWorldId);

  // greedy longest match inside a word, and one message per uncovered byte
  LogCapture log;
  // "hellox" becomes "hello" and "x", and the word " é" gives the token " " and then two bytes
  // that no entry covers. Those are logged and skipped, so three tokens come back.
  EXPECT_EQ(whisper_tokenize(ctx, "hellox \xc3\xa9", out, 16), 3);
  EXPECT_EQ((std::vector<int>{out[0], out[1], out[2]}),
            (std::vector<int>{vocab.at("hello"), vocab.at("x"), vocab.at(" ")}));
  size_t unknown = 0;
  // Stepping one past each hit keeps find from returning the same one again.
  for (size_t at = 0; (at = log.text().find("unknown token\n", at)) != std::string::npos; ++at) ++unknown;
  EXPECT_EQ(unknown, 2u);

  whisper_token_id small[2] = {-7, -7};
  // When the buffer is too small the result is the needed count negated, and the buffer keeps its
  // -7.
  EXPECT_EQ(whisper_tokenize(ctx, "hello world hello", small, 2), -3);
  EXPECT_EQ(small[0], -7);
  EXPECT_TRUE(log.has("whisper_tokenize: too many resulting tokens: 3 (max 2)\n"));
  whisper_context_free(ctx);
}

TEST(WhisperLog, LongMessagesAndLevels) {
  LogCapture log;
  // With the terminator, 1023 characters fill 1024 bytes exactly and 1024 need one more, so the
  // first two lengths sit on either side of that size and the third is far beyond it.
  const std::string a(1023, 'a'), b(1024, 'b'), c(5000, 'c');
  sonus_log(GGML_LOG_LEVEL_INFO, "%s", a.c_str());
  sonus_log(GGML_LOG_LEVEL_INFO, "%s", b.c_str());
  sonus_log(GGML_LOG_LEVEL_INFO, "%s", c.c_str());
  EXPECT_EQ(log.text(), a + b + c);
  EXPECT_EQ(sonus_format_string("%s", ""), "");
  EXPECT_EQ(sonus_format_string("%s.blocks.%d.x", "encoder", 7), "encoder.blocks.7.x");

  // the default sink drops debug lines and adds nothing to the others
  ::testing::internal::CaptureStderr();
  sonus_log_default(GGML_LOG_LEVEL_DEBUG, "debug\n", nullptr);
  sonus_log_default(GGML_LOG_LEVEL_WARN, "warn", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warn");
}

TEST(WhisperLogDeathTest, FailedCheckEndsTheProcess) {
  // The expected text is a regular expression matched against the child process's stderr, hence
  // the escaped plus signs around the quoted condition.
  EXPECT_DEATH(SONUS_ASSERT(1 + 1 == 3), "SONUS_ASSERT: .*whisper_lang_test.cpp:[0-9]+: 1 \\+ 1 == 3\n");
}

TEST(WhisperOptions, DefaultsByStrategy) {
  const whisper_full_options g = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
  const whisper_full_options b = whisper_full_options_default(WHISPER_STRATEGY_BEAM_SEARCH);
  EXPECT_EQ(g.sampling_decoders, 5);
  // The count belonging to the other strategy is -1, here and for sampling_decoders under beam
  // search.
  EXPECT_EQ(g.beam_width, -1);
  EXPECT_EQ(b.sampling_decoders, -1);
  EXPECT_EQ(b.beam_width, 5);
  EXPECT_STREQ(g.language, "en");
  EXPECT_TRUE(g.drop_context && g.suppress_blank_start && g.log_segment_times);
  EXPECT_FLOAT_EQ(g.entropy_limit, 2.4f);
  EXPECT_EQ(g.vad_options.min_speech_ms, 250);
  EXPECT_EQ(g.vad_options.max_speech_s, std::numeric_limits<float>::max());
  EXPECT_LE(g.n_threads, 4);
  const whisper_context_options c = whisper_context_options_default();
  EXPECT_TRUE(c.use_gpu && c.flash_attn);
  EXPECT_EQ(c.dtw_n_top, -1);
  // 128 MiB, or 128 x 1024 x 1024.
  EXPECT_EQ(c.dtw_work_bytes, 134217728u);
}

}  // namespace
