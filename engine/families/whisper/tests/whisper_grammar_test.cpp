// Grammar-constrained decoding: which tokens a grammar lowers, how kept tokens move it on,
// tokens that end inside a UTF-8 sequence, and a grammar steering a full run.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;

constexpr whisper_grammar_item chr(char32_t c) { return {SONUS_GRETYPE_CHAR_IN, static_cast<uint32_t>(c)}; }
constexpr whisper_grammar_item kBranch{SONUS_GRETYPE_BRANCH, 0};
constexpr whisper_grammar_item kStop{SONUS_GRETYPE_STOP, 0};

class WhisperGrammar : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = open_model(dir_, qt::whisper_hand_model());
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { whisper_context_free(ctx_); }

  whisper_token_id id(const std::string& text) const { return ctx_->vocab.token_to_id.at(text); }
  // The ids below EOT that the grammar leaves unpenalised.
  std::vector<whisper_token_id> admitted(const whisper_grammar_state& g) const {
    whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_BEAM_SEARCH);
    std::vector<float> logits(static_cast<size_t>(ctx_->vocab.n_vocab), 0.0f);
    whisper_grammar_mask_logits(*ctx_, p, logits.data(), g);
    std::vector<whisper_token_id> out;
    for (int i = 0; i < ctx_->vocab.eot; ++i)
      if (logits[i] == 0.0f && !ctx_->vocab.id_to_token.at(i).empty()) out.push_back(i);
    EXPECT_EQ(logits[ctx_->vocab.eot], 0.0f);
    return out;
  }

  qt::TempDir dir_;
  whisper_context* ctx_ = nullptr;
};

TEST_F(WhisperGrammar, YesNoAdmitsOnlyItsNextLetters) {
  // root ::= "yes" | "no"
  const whisper_grammar_item root[] = {chr('y'), chr('e'), chr('s'), kBranch, chr('n'), chr('o'), kStop};
  const whisper_grammar_item* rules[] = {root};
  whisper_grammar_state g = whisper_grammar_start(rules, 1, 0);
  EXPECT_EQ(admitted(g), (std::vector<whisper_token_id>{id("n"), id("y")}));

  struct Case {
    std::vector<std::string> taken;
    std::vector<std::string> next;
  };
  const Case cases[] = {
      {{"y"}, {"e"}},
      {{"n"}, {"o"}},
      {{"y", "e", "s"}, {}},      // complete: any more text is lowered
      {{"[_BEG_]", "n"}, {"o"}},  // special tokens leave the grammar alone
  };
  for (const auto& c : cases) {
    whisper_grammar_state s = whisper_grammar_start(rules, 1, 0);
    for (const auto& t : c.taken) whisper_grammar_take_token(*ctx_, s, id(t));
    std::vector<whisper_token_id> expect;
    for (const auto& t : c.next) expect.push_back(id(t));
    EXPECT_EQ(admitted(s), expect) << c.taken.back();
  }
}

TEST_F(WhisperGrammar, TokensEndingInsideACharacter) {
  // root ::= "é" (C3 A9); vocabulary entries are replaced by byte fragments
  const whisper_grammar_item root[] = {chr(U'é'), kStop};
  const whisper_grammar_item* rules[] = {root};
  auto& texts = ctx_->vocab.id_to_token;
  const std::pair<whisper_token_id, std::string> fragments[] = {
      {0, "\xC3"},      // can still become é
      {1, "\xC4"},      // U+0100 and up: cannot
      {2, "\xA9"},      // only as a continuation
      {3, "\xC3\xA9"},  // the whole character
  };
  for (const auto& [i, text] : fragments) texts[i] = text;
  whisper_grammar_state g = whisper_grammar_start(rules, 1, 0);
  EXPECT_EQ(admitted(g), (std::vector<whisper_token_id>{0, 3}));

  whisper_grammar_take_token(*ctx_, g, 0);
  EXPECT_EQ(g.partial.bytes_remaining, 1);
  EXPECT_EQ(admitted(g), (std::vector<whisper_token_id>{2}));
  whisper_grammar_take_token(*ctx_, g, 2);
  EXPECT_EQ(g.partial.bytes_remaining, 0);
  EXPECT_TRUE(admitted(g).empty());
}

TEST(WhisperUtf8, DecodesAcrossTokenBoundaries) {
  struct Case {
    const char* text;
    whisper_utf8_remainder from;
    std::vector<uint32_t> code_points;
    int32_t remaining;
  };
  const Case cases[] = {
      {"ab", {}, {'a', 'b', 0}, 0},
      {"a\xE2\x82", {}, {'a', 0}, 1},
      {"\xAC!", {0x82, 1}, {0x20AC, '!', 0}, 0},
      {"\xAC", {}, {0}, -1},                // continuation byte in lead position
      {"a", {3, 1}, {0}, -1},               // sequence broken off
      {"\xC3\xA9", {0, -1}, {0xE9, 0}, 0},  // an invalid state starts afresh
  };
  for (const auto& c : cases) {
    const auto [cps, rem] = whisper_utf8_decode_prefix(c.text, c.from);
    EXPECT_EQ(cps, c.code_points) << c.text;
    EXPECT_EQ(rem.bytes_remaining, c.remaining) << c.text;
  }
}

TEST_F(WhisperGrammar, GrammarSteersABeamSearchRun) {
  // root ::= " world": " hello" is lowered, so the run skips it
  std::vector<whisper_grammar_item> root;
  for (char c : std::string(" world")) root.push_back(chr(static_cast<char32_t>(c)));
  root.push_back(kStop);
  const whisper_grammar_item* rules[] = {root.data()};
  whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_BEAM_SEARCH);
  p.n_threads = 2;
  p.grammar_rule_set = reinterpret_cast<const void* const*>(rules);
  p.grammar_rule_count = 1;
  p.grammar_start_rule = 0;
  std::vector<float> pcm(16800);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  ASSERT_EQ(whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())), 0);
  ASSERT_EQ(whisper_result_n_segments(ctx_), 1);
  EXPECT_STREQ(whisper_result_segment_text(ctx_, 0), " world");

  p.grammar_logit_penalty = 0.0f;  // followed but not enforced
  ASSERT_EQ(whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())), 0);
  EXPECT_STREQ(whisper_result_segment_text(ctx_, 0), " hello world");
}

}  // namespace
