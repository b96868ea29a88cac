// Result building: word grouping, whole-input segments, byte-level token text, the 24 kHz
// resampler and the getters' neutral values.

#include "engine/core/sonus_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Alternatives start out empty; the tests that need them fill them in afterwards.
sonus_token tok(const char* text, int64_t t0, int64_t t1, float p) { return {text, t0, t1, p, {}}; }

// What a case expects of one word: the start of its first token, the end of its last, and the mean
// of its tokens' probabilities.
struct Word {
  std::string text;
  int64_t t0, t1;
  float p;
};

TEST(SonusResult, WordGrouping) {
  struct Case {
    const char* what;
    std::vector<sonus_token> tokens;
    std::vector<Word> want;
  };
  // Each character is three UTF-8 bytes, so the CJK case also shows that tokens join without any
  // byte being lost or altered.
  const std::string han = "\xE4\xBD\xA0", hao = "\xE5\xA5\xBD";  // 你 好
  const Case cases[] = {
      {"punctuation stays with the word before it",
       {tok(" Hello", 0, 10, 0.9f), tok(",", 10, 12, 0.5f), tok(" world", 12, 20, 0.7f)},
       {{"Hello,", 0, 12, 0.7f}, {"world", 12, 20, 0.7f}}},
      {"pieces without a lead space join", {tok("Hel", 0, 5, 0.8f), tok("lo", 5, 9, 0.6f)}, {{"Hello", 0, 9, 0.7f}}},
      {"a lone space closes the word and is dropped; an empty token changes nothing",
       {tok("a", 0, 1, 0.5f), tok("", 1, 2, 0.1f), tok(" ", 2, 3, 0.1f), tok("b", 3, 4, 0.5f)},
       {{"a", 0, 1, 0.5f}, {"b", 3, 4, 0.5f}}},
      {"a lead-space punctuation token joins without its space",
       {tok(" end", 0, 5, 1.0f), tok(" .", 5, 6, 0.0f)},
       {{"end.", 0, 6, 0.5f}}},
      {"CJK continues without a lead space, starts a word with one",
       {tok(han.c_str(), 0, 1, 1.0f), tok(hao.c_str(), 1, 2, 1.0f), tok((" " + han).c_str(), 2, 3, 1.0f)},
       {{han + hao, 0, 2, 1.0f}, {han, 2, 3, 1.0f}}},
      {"punctuation first opens a word", {tok("!", 0, 1, 0.4f), tok("x", 1, 2, 0.2f)}, {{"!x", 0, 2, 0.3f}}},
      {"nothing in, nothing out", {}, {}},
  };
  for (const auto& c : cases) {
    const auto words = sonus::split_words(c.tokens);
    // The sizes must match before the loop indexes both lists with the same i.
    ASSERT_EQ(words.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.want[i].text) << c.what;
      EXPECT_EQ(words[i].t0, c.want[i].t0) << c.what;
      EXPECT_EQ(words[i].t1, c.want[i].t1) << c.what;
      // The mean is worked out in floating point, so 0.9 and 0.5 need not give exactly 0.7.
      EXPECT_NEAR(words[i].p, c.want[i].p, 1e-6) << c.what;
    }
  }
}

// "day" has no lead space and so joins " to" in one word. Its own alternative, "morrow", is
// dropped, because the word keeps only the list of the token that opened it, and that list keeps
// its lead spaces.
TEST(SonusResult, WordTakesTheAlternativesOfItsFirstToken) {
  sonus_token first = tok(" to", 0, 3, 0.5f);
  first.alternatives = {{" to", 0.5f}, {" too", 0.3f}};
  sonus_token second = tok("day", 3, 6, 0.5f);
  second.alternatives = {{"morrow", 0.2f}};
  const auto words = sonus::split_words({first, second});
  ASSERT_EQ(words.size(), 1u);
  ASSERT_EQ(words[0].alternatives.size(), 2u);
  EXPECT_EQ(words[0].alternatives[1].text, " too");
}

// Times count hundredths of a second at 16 kHz, so 160 samples make one unit and the division
// rounds down: 159 samples give 0, 160 give 1 and 48000 give 300.
TEST(SonusResult, WholeInputSegments) {
  struct Case {
    int samples;
    int64_t t1;
  };
  for (const Case c : {Case{16000, 100}, Case{48000, 300}, Case{1, 0}, Case{159, 0}, Case{160, 1}}) {
    // Three bytes hold "hi" and its terminator. The test does not free this buffer after passing
    // it on.
    char* text = static_cast<char*>(std::malloc(3));
    std::memcpy(text, "hi", 3);
    sonus_result* r = sonus::result_single_segment(new sonus_result, c.samples, text, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
    EXPECT_EQ(sonus_result_segment_t1(r, 0), c.t1) << c.samples;
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    sonus_result_free(r);
  }
  // A missing text is a failed run: the result is gone.
  EXPECT_EQ(sonus::result_single_segment(new sonus_result, 10, nullptr, true), nullptr);
  EXPECT_EQ(sonus::result_text_segment(new sonus_result, 10, nullptr, {}), nullptr);

  // Tokens without timing carry -1 through to the getter, which keeps them apart from a token that
  // really starts at 0. The token text comes back without the lead space it was built with.
  sonus_result* r = sonus::result_text_segment(new sonus_result, 32000, " Hi there",
                                               {tok(" Hi", -1, -1, 0.5f), tok(" there", -1, -1, 0.25f)});
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 2);
  EXPECT_STREQ(sonus_result_token_text(r, 0, 1), "there");
  EXPECT_EQ(sonus_result_token_t0(r, 0, 1), -1);
  EXPECT_FLOAT_EQ(sonus_result_token_p(r, 0, 1), 0.25f);
  sonus_result_free(r);
}

// Out-of-range indexes and a null result must not crash a caller. Times and counts fall back to 0
// and texts to an empty string, but a probability falls back to -1, since 0 could be a real one.
TEST(SonusResult, GettersGiveNeutralValuesOutOfRange) {
  auto* r = new sonus_result;
  // One segment holding one token makes index 1 the first invalid one at both levels.
  r->segments.push_back({"one", 5, 9, {tok("one", 5, 9, 0.5f)}, {}});
  EXPECT_FLOAT_EQ(sonus_result_token_p(r, 0, 1), -1.0f);
  EXPECT_FLOAT_EQ(sonus_result_token_p(r, 0, -1), -1.0f);
  EXPECT_EQ(sonus_result_segment_t0(r, -1), 0);
  EXPECT_EQ(sonus_result_segment_t1(r, 1), 0);
  EXPECT_STREQ(sonus_result_segment_text(r, 1), "");
  EXPECT_STREQ(sonus_result_token_text(r, 1, 0), "");
  EXPECT_EQ(sonus_result_token_t0(r, 0, 2), 0);
  EXPECT_EQ(sonus_result_n_tokens(r, 3), 0);
  EXPECT_EQ(sonus_result_n_segments(nullptr), 0);
  EXPECT_STREQ(sonus_result_segment_text(nullptr, 0), "");
  EXPECT_FLOAT_EQ(sonus_result_token_p(nullptr, 0, 0), -1.0f);
  sonus_result_free(r);
  sonus_result_free(nullptr);
}

// Byte-level vocabularies write each byte as a printable character, and decoding turns the code
// point back into its byte. For C4 A0, the low five bits of the first byte and low six of the
// second give 4 * 64 + 32 = 288, which stands for byte 32, the space. In the last case "A" gives 4
// * 64 + 1 = 257, hence byte 1, though "A" is no continuation byte.
TEST(SonusResult, ByteLevelTokenText) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"G-dot is a space", "\xC4\xA0hello", " hello"},
      {"C-dot is a line feed", "\xC4\x8A", "\n"},
      {"the byte of a two-byte character comes back", "\xC3\xA9", "\xE9"},
      {"soft hyphen's stand-in (U+0143) is byte 173", "\xC5\x83", "\xAD"},
      {"a stray continuation byte is skipped", "a\x80z", "az"},
      {"a sequence cut at the end stops the walk", "ab\xC4", "ab"},
      {"code points outside the table are dropped", "x\xE4\xBD\xA0y", "xy"},
      {"a byte 11111xxx is skipped", "\xF8q", "q"},
      {"unchecked continuation bytes still assemble",
       "\xC4"
       "A",
       "\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(sonus::bpe_token_bytes(c.in), c.want) << c.what;

  const int16_t* table = sonus::bpe_byte_decoder();
  // Bytes without a printable form take code points from 256 upwards in byte order: 0 to 32 fill
  // 256 to 288, 127 to 160 fill 289 to 322, and 173 takes 323. That makes 324 the first entry
  // outside the table.
  EXPECT_EQ(table[256], 0);
  EXPECT_EQ(table[288], 32);
  EXPECT_EQ(table[289], 127);
  EXPECT_EQ(table[323], 173);
  EXPECT_EQ(table[324], -1);
  EXPECT_EQ(table[65], 65);
  // Code point 32 has no entry because the space byte is written as 288.
  EXPECT_EQ(table[32], -1);
}

// Only the whole three-byte marker E2 96 81 becomes a space; the second piece starts with its
// first two bytes and must pass through unchanged.
TEST(SonusResult, AddTokenTurnsSentencePieceSpacesIntoSpaces) {
  struct Ctx {
    std::vector<std::string> pieces;
  } ctx{{"\xE2\x96\x81hi",
         "\xE2\x96"
         "x",
         ""}};
  auto text_of = [](void* c, int id, int* len) -> const char* {
    auto& pieces = static_cast<Ctx*>(c)->pieces;
    // For an unknown id the callback returns null and leaves len unwritten.
    if (id < 0 || id >= static_cast<int>(pieces.size())) return nullptr;
    *len = static_cast<int>(pieces[static_cast<size_t>(id)].size());
    return pieces[static_cast<size_t>(id)].data();
  };
  std::string text;
  std::vector<sonus_token> tokens;
  // Id 2 is an empty piece and id 7 has none at all. Both add nothing to the text but still append
  // a token, so the token list stays in step with the ids.
  for (int id : {0, 1, 2, 7}) sonus::result_add_token(text_of, &ctx, id, 0.5f, text, tokens);
  EXPECT_EQ(text, " hi\xE2\x96x");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].text, " hi");
  EXPECT_EQ(tokens[3].text, "");
  EXPECT_EQ(tokens[0].t0, -1);
  EXPECT_EQ(tokens[0].t1, -1);
}

// Output sample j reads the input at position j * 2 / 3, and the count is n * 3 / 2 rounded down.
// With two inputs, out[1] lies at 0.667 between 0 and 1, while out[2] lies at 1.333, past the end,
// and takes the last sample.
TEST(SonusResult, ResampleTo24kMatchesLinearInterpolation) {
  const float two[] = {0.0f, 1.0f};
  const auto out = sonus::resample_16k_to_24k(two, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 2.0f / 3.0f, 1e-6);
  EXPECT_FLOAT_EQ(out[2], 1.0f);

  // Against a reference: a 440 Hz tone resampled should be the tone at 24 kHz, within
  // what linear interpolation loses.
  std::vector<float> tone(1600);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
  const auto up = sonus::resample_16k_to_24k(tone.data(), static_cast<int>(tone.size()));
  ASSERT_EQ(up.size(), 2400u);
  double worst = 0.0;
  // The last two outputs are left out, as the final one, at input position 1599.33, has no
  // right-hand neighbour to interpolate with. Adding 2 to j rather than subtracting it from the
  // size avoids unsigned wrap-around.
  for (size_t j = 0; j + 2 < up.size(); ++j) {
    worst = std::max(worst, std::abs(up[j] - std::sin(2.0 * M_PI * 440.0 * static_cast<double>(j) / 24000.0)));
  }
  // Linear interpolation of a sine errs by about the square of its phase step over 8: the step is
  // 2 * pi * 440 / 16000 = 0.173, giving roughly 0.004, so the limit leaves ample room.
  EXPECT_LT(worst, 0.02);

  EXPECT_TRUE(sonus::resample_16k_to_24k(nullptr, 5).empty());
  EXPECT_TRUE(sonus::resample_16k_to_24k(two, 0).empty());
  // One sample would give 1.5 outputs, which rounds down to 1.
  EXPECT_EQ(sonus::resample_16k_to_24k(two, 1).size(), 1u);
}

}  // namespace
