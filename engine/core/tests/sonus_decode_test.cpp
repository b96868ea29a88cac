// Decoding routines on small hand-made logit tables.

#include "engine/core/sonus_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/sonus_bigram.h"

namespace {

using quorle::testing::BigramModel;

// Ties go to the lowest index, so {1, 3, 3} gives 1 and not 2. An empty table gives 0 as well,
// which a caller can tell from a real id 0 only by the count.
TEST(SonusDecode, ArgmaxTakesTheFirstOfEqualMaxima) {
  struct Case {
    std::vector<float> logits;
    int want;
  };
  const Case cases[] = {
      {{1, 3, 3}, 1}, {{4}, 0}, {{}, 0}, {{-2, -1, -5}, 1}, {{0, 0, 0, 0.5f}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(sonus_argmax(c.logits.data(), static_cast<int>(c.logits.size())), c.want);
}

// The third argument is the reference token's logit, not its id. Two zero logits give 1 / (1 + 1)
// = 0.5, and a count of 0 gives 0.
TEST(SonusDecode, SoftmaxNormIsTheReferenceTokensProbability) {
  const float two[] = {0, 0};
  EXPECT_FLOAT_EQ(sonus_softmax_norm(two, 2, 0.0f), 0.5f);
  const float three[] = {1, 2, 3};
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  EXPECT_NEAR(sonus_softmax_norm(three, 3, 3.0f), std::exp(3.0) / z, 1e-6);
  EXPECT_EQ(sonus_softmax_norm(three, 0, 3.0f), 0.0f);
}

TEST(SonusDecode, TopKIsSortedLogSoftmaxAndClampedToTheVocabulary) {
  const float logits[] = {0.5f, 2.0f, -1.0f, 1.0f};
  std::vector<int32_t> ids;
  std::vector<double> lp;
  sonus_topk_logprobs(logits, 4, 10, ids, lp);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3, 0, 2}));
  double total = 0.0;
  for (double x : lp) total += std::exp(x);
  EXPECT_NEAR(total, 1.0, 1e-9);
  // The normaliser cancels in a difference of log-probabilities, so ids 1 and 3 lie apart by their
  // logits alone: 2.0 - 1.0 = 1.
  EXPECT_NEAR(lp[0] - lp[1], 1.0, 1e-9);

  sonus_topk_logprobs(logits, 4, 2, ids, lp);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));

  // equal values keep the lower id first, for a beam's few and for a long list alike
  const float ties[] = {1, 3, 3, 2, 3, 2};
  struct Case {
    int k;
    std::vector<int32_t> best;
  };
  // Ids 1, 2 and 4 hold 3 while ids 3 and 5 hold 2. With k = 2 the cut falls inside the first tie,
  // and with k = 4 inside the second, where id 3 must win over 5.
  for (const Case& c : {Case{1, {1}}, Case{2, {1, 2}}, Case{4, {1, 2, 4, 3}}, Case{6, {1, 2, 4, 3, 5, 0}}}) {
    sonus_topk_logprobs(ties, 6, c.k, ids, lp);
    EXPECT_EQ(ids, c.best) << "k=" << c.k;
  }
  std::vector<float> many(300);
  // The values run from 0 to 10. The 10s and the 9s fill 27 places each, so a list of 64 ends
  // among the 28 ids that hold 8, and its last ten entries show how a tie is cut.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>((i * 37) % 11);
  std::vector<int32_t> few, all;
  std::vector<double> few_lp, all_lp;
  sonus_topk_logprobs(many.data(), 300, 64, few, few_lp);
  sonus_topk_logprobs(many.data(), 300, 300, all, all_lp);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(few, std::vector<int32_t>(all.begin(), all.begin() + 64));
  EXPECT_EQ(few_lp, std::vector<double>(all_lp.begin(), all_lp.begin() + 64));
}

TEST(SonusDecode, SamplingFollowsTheTemperedDistributionAndTheSeed) {
  const float logits[] = {0.0f, std::log(3.0f), -50.0f};
  std::mt19937_64 a(7), b(7);
  int counts[3] = {};
  for (int i = 0; i < 20000; ++i) {
    const int x = sonus_sample_token(logits, 3, 1.0f, a);
    ASSERT_EQ(x, sonus_sample_token(logits, 3, 1.0f, b)) << "same seed, same draws";
    ++counts[x];
  }
  // The weights are 1, 3 and e^-50, so id 1 has probability 0.75. The tolerance is more than six
  // standard deviations (about 0.003) of a share of 20000 draws.
  EXPECT_NEAR(counts[1] / 20000.0, 0.75, 0.02);
  EXPECT_EQ(counts[2], 0);

  // A low temperature sharpens towards the arg-max.
  std::mt19937_64 c(7);
  int top = 0;
  // Dividing the logits by 0.05 raises the odds between ids 1 and 0 from 3 to 3^20, so not one
  // miss is expected in 2000 draws.
  for (int i = 0; i < 2000; ++i) top += sonus_sample_token(logits, 3, 0.05f, c) == 1;
  EXPECT_EQ(top, 2000);

  // Weights that come out as no number fall back to the arg-max.
  const float inf = std::numeric_limits<float>::infinity();
  const float broken[] = {-inf, -inf, -inf};
  EXPECT_EQ(sonus_sample_token(broken, 3, 1.0f, c), 0);
}

// Vocabulary 0..3, end id 3. Prompt favours 0; after 0 comes 1, after 1 comes 2, after 2 the end.
BigramModel chain() {
  BigramModel m;
  m.prompt = {3, 1, 0, 0};
  m.next[0] = {0, 4, 1, 0};
  m.next[1] = {0, 0, 4, 1};
  m.next[2] = {0, 0, 0, 5};
  return m;
}

// The first token and its probability 0.9 come from the caller, not from the model. The vocabulary
// size and end id set here replace whatever p held, and p is a copy, so a test can pass the same
// parameters again.
sonus_decoder_output greedy(BigramModel& m, int first, sonus_greedy_params p) {
  p.n_vocab = m.n_vocab();
  p.eos_id = 3;
  return sonus_llm_greedy_decode(&m, first, 0.9f, 10, BigramModel::embed, BigramModel::step, p);
}

TEST(SonusDecode, GreedyFollowsTheTableToTheEndId) {
  BigramModel m = chain();
  const auto out = greedy(m, 0, {});
  EXPECT_EQ(out.ids, (std::vector<int32_t>{0, 1, 2, 3}));
  ASSERT_EQ(out.probs.size(), 4u);
  EXPECT_FLOAT_EQ(out.probs[0], 0.9f);
  EXPECT_NEAR(out.probs[1], sonus_softmax_norm(m.next[0].data(), 4, 4.0f), 1e-7);
  // Four ids take three steps: the first id is given, and the end id is not fed back to the model.
  EXPECT_EQ(m.steps, 3);
}

TEST(SonusDecode, GreedyStopsEarly) {
  struct Case {
    const char* what;
    int first;
    int max_new;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"first token is the end id", 3, 512, {3}},
      {"limit of one token", 0, 1, {0}},
      {"limit of two tokens", 0, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    BigramModel m = chain();
    sonus_greedy_params p;
    p.max_new_tokens = c.max_new;
    EXPECT_EQ(greedy(m, c.first, p).ids, c.want) << c.what;
  }
  // A step that gives nothing keeps what was decoded.
  BigramModel m = chain();
  // The step fed with 1 now has no row to answer from, but 1 itself was already in the output.
  m.next.erase(1);
  EXPECT_EQ(greedy(m, 0, {}).ids, (std::vector<int32_t>{0, 1}));
}

TEST(SonusDecode, FrequencyPenaltyTurnsAwayFromRepeats) {
  BigramModel m;
  m.prompt = {0, 0, 0};
  m.next[0] = {2, 1.5f, 0};  // 0 repeats itself unless penalised
  m.next[1] = {0, 0, 5};
  sonus_greedy_params p;
  p.max_new_tokens = 4;
  p.eos_id = 2;
  p.n_vocab = 3;
  EXPECT_EQ(sonus_llm_greedy_decode(&m, 0, 1.0f, 0, BigramModel::embed, BigramModel::step, p).ids,
            (std::vector<int32_t>{0, 0, 0, 0}));
  // The first token counts as used too: after it, id 0 falls from 2 to 2 - 1 = 1, below the 1.5 of
  // id 1. Row 1 then leads straight to the end id 2.
  p.frequency_penalty = 1.0f;
  EXPECT_EQ(sonus_llm_greedy_decode(&m, 0, 1.0f, 0, BigramModel::embed, BigramModel::step, p).ids,
            (std::vector<int32_t>{0, 1, 2}));
}

TEST(SonusDecode, SamplingLoopIsReproducibleWithASeed) {
  BigramModel m;
  m.prompt = {1, 1, 1, 1};
  // Three ids are equally likely and the end id has a chance of about 0.13 at each step, so walks
  // from different seeds soon part.
  for (int i = 0; i < 4; ++i) m.next[i] = {1, 1, 1, 0.2f};
  sonus_greedy_params p;
  p.temperature = 1.0f;
  p.seed = 1234;
  p.max_new_tokens = 30;
  const auto first = greedy(m, 0, p);
  const auto second = greedy(m, 0, p);
  EXPECT_EQ(first.ids, second.ids);
  p.seed = 99;
  EXPECT_NE(greedy(m, 0, p).ids, first.ids) << "another seed, another walk";
  // probabilities are those at temperature 1 of the chosen token
  for (size_t i = 1; i < first.ids.size(); ++i) {
    // The step that chose ids[i] was fed ids[i - 1], so its row is the one to normalise. Index 0
    // is left out because its probability was handed in.
    const auto& row = m.next[first.ids[i - 1]];
    EXPECT_NEAR(first.probs[i], sonus_softmax_norm(row.data(), 4, row[static_cast<size_t>(first.ids[i])]), 1e-7);
  }
}

TEST(SonusDecode, BeamSearchFindsTheBetterPathGreedyMisses) {
  // Greedy takes 0 (p 0.6) and then must choose among even odds; 1 (p 0.4) leads to a
  // certain end, so the pair 1,end scores higher.
  BigramModel m;
  m.prompt = {std::log(0.6f), std::log(0.4f), -30, -30};
  m.next[0] = {-30, -30, 0, 0};  // 2 and 3 each 0.5
  m.next[1] = {-30, -30, -30, 10};
  m.next[2] = {-30, -30, -30, 10};
  sonus_beam_params p;
  p.eos_id = 3;
  p.n_vocab = 4;
  p.n_past = 5;

  // A single beam keeps only id 0 after the prompt, just as greedy does. With two, id 1 survives
  // and its path ends at about 0.4 * 1, ahead of 0.6 * 0.5 = 0.3.
  p.beam_width = 1;
  auto out = sonus_beam_decode_llm(&m, m.prompt.data(), BigramModel::embed, BigramModel::step, p);
  EXPECT_EQ(out.ids.front(), 0);

  p.beam_width = 2;
  out = sonus_beam_decode_llm(&m, m.prompt.data(), BigramModel::embed, BigramModel::step, p);
  EXPECT_EQ(out.ids, (std::vector<int32_t>{1, 3}));
  ASSERT_EQ(out.probs.size(), 2u);
  EXPECT_NEAR(out.probs[0], 0.4f, 1e-6);
}

TEST(SonusDecode, BeamSearchEndsAndHonoursEndIdLists) {
  BigramModel m = chain();
  sonus_beam_params p;
  p.eos_id = 3;
  p.n_vocab = 4;
  p.beam_width = 2;
  // The prompt's best token is already the end: one id.
  BigramModel ends;
  ends.prompt = {0, 0, 0, 9};
  EXPECT_EQ(sonus_beam_decode_llm(&ends, ends.prompt.data(), BigramModel::embed, BigramModel::step, p).ids,
            (std::vector<int32_t>{3}));
  // The first token is chosen from the prompt logits passed in, so a search that ends there never
  // runs the model.
  EXPECT_EQ(ends.steps, 0);

  EXPECT_EQ(sonus_beam_decode_llm(&m, m.prompt.data(), BigramModel::embed, BigramModel::step, p).ids,
            (std::vector<int32_t>{0, 1, 2, 3}));
  // With a list of end ids, 2 ends the search too.
  p.eos_ids = {2, 3};
  EXPECT_EQ(sonus_beam_decode_llm(&m, m.prompt.data(), BigramModel::embed, BigramModel::step, p).ids,
            (std::vector<int32_t>{0, 1, 2}));
  p.eos_ids.clear();
  p.max_new_tokens = 2;
  EXPECT_EQ(sonus_beam_decode_llm(&m, m.prompt.data(), BigramModel::embed, BigramModel::step, p).ids,
            (std::vector<int32_t>{0, 1}));
  // No logits or no vocabulary: nothing.
  EXPECT_TRUE(sonus_beam_decode_llm(&m, nullptr, BigramModel::embed, BigramModel::step, p).ids.empty());
  p.n_vocab = 0;
  EXPECT_TRUE(sonus_beam_decode_llm(&m, m.prompt.data(), BigramModel::embed, BigramModel::step, p).ids.empty());
}

}  // namespace
