// The snapshot beam search on hand-made bigram tables: its edge cases as a table, width 1
// against greedy decoding, and every snapshot released whatever ends the search.

#include "engine/core/beam_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "testing/sonus_bigram.h"

namespace {

using quorle::testing::BigramModel;

// Bigram decoding through the search's hooks; snapshots are counted so a leak shows.
struct Search {
  BigramModel model;
  int live = 0, saved = 0;

  core_beam_decode::Result search(const core_beam_decode::Config& cfg) {
    auto save = [&](BigramModel*) -> void* {
      ++live;
      ++saved;
      return new int(0);
    };
    auto restore = [](BigramModel*, void* s) { ASSERT_NE(s, nullptr); };
    auto release = [&](void* s) {
      --live;
      delete static_cast<int*>(s);
    };
    auto step = [](BigramModel* m, int token, int position) {
      const float e = static_cast<float>(token);
      return BigramModel::step(m, &e, 1, position, nullptr, nullptr);
    };
    return core_beam_decode::run_with_probs_branched(&model, model.prompt.empty() ? nullptr : model.prompt.data(), save,
                                                     restore, release, step, cfg);
  }

  // The search with its branches side by side. Each token's line of the mask must open
  // exactly the prompt's rows, the rows of the tokens its branch was fed before and its own
  // new row, within the rows the search may use.
  core_beam_decode::Result batched(const core_beam_decode::Config& cfg) {
    constexpr int kPrompt = 3;
    auto step_rows = [&](BigramModel* m, const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
                         const std::vector<int32_t>& rows, const std::vector<ggml_fp16_t>& mask, int n_rows) -> float* {
      const auto V = static_cast<size_t>(m->n_vocab());
      auto* out = static_cast<float*>(std::malloc(tokens.size() * V * sizeof(float)));
      for (size_t i = 0; i < tokens.size(); ++i) {
        const ggml_fp16_t* line = mask.data() + i * static_cast<size_t>(n_rows);
        int open = 0;
        for (int r = 0; r < n_rows; ++r) open += ggml_fp16_to_fp32(line[r]) == 0.0f;
        EXPECT_EQ(open, kPrompt + positions[i] - cfg.pos_offset + 1);
        EXPECT_EQ(ggml_fp16_to_fp32(line[rows[i]]), 0.0f);
        EXPECT_LT(rows[i], core_beam_decode::row_budget(cfg, kPrompt));
        const float e = static_cast<float>(tokens[i]);
        float* l = BigramModel::step(m, &e, 1, positions[i], nullptr, nullptr);
        if (l == nullptr) {
          std::free(out);
          return nullptr;
        }
        std::copy(l, l + V, out + i * V);
        std::free(l);
      }
      return out;
    };
    return core_beam_decode::run_with_probs_batched(&model, model.prompt.empty() ? nullptr : model.prompt.data(),
                                                    kPrompt, step_rows, cfg);
  }
};

// Five tokens; 4 is the end. From the prompt 1 leads, but its continuations are weak, so a
// width of 2 or more prefers 2 -> 3 -> 4.
BigramModel table() {
  BigramModel m;
  m.prompt = {0.0f, 2.0f, 1.8f, 0.0f, 0.0f};
  m.next[1] = {0.0f, 0.0f, 0.0f, 0.1f, 0.0f};
  m.next[2] = {0.0f, 0.0f, 0.0f, 5.0f, 0.0f};
  m.next[3] = {0.0f, 0.0f, 0.0f, 0.0f, 5.0f};
  m.next[0] = {0.0f, 0.0f, 0.0f, 0.0f, 5.0f};
  return m;
}

TEST(BranchedBeam, EdgeCases) {
  struct Case {
    const char* name;
    BigramModel model;
    int width, max_tokens, eot;
    std::vector<int> stop;
    std::vector<int> want;
    int steps;  // model steps expected, -1: any
  };
  BigramModel end_first = table();
  end_first.prompt = {0.0f, 0.0f, 0.0f, 0.0f, 3.0f};
  BigramModel dead_ends = table();
  dead_ends.next.clear();  // every step fails
  BigramModel tiny;
  tiny.prompt = {1.0f, 0.0f};
  tiny.next[0] = {0.0f, 3.0f};
  const Case cases[] = {
      {"width 0 acts as 1", table(), 0, 8, 4, {}, {1, 3, 4}, 2},
      {"width 1 follows the best token", table(), 1, 8, 4, {}, {1, 3, 4}, 2},
      {"a wider beam finds the better path", table(), 3, 8, 4, {}, {2, 3, 4}, -1},
      {"max_tokens 1 runs no step", table(), 3, 1, 4, {}, {1}, 0},
      {"max_tokens 0 runs no step either", table(), 3, 0, 4, {}, {1}, 0},
      {"an end token first runs no step", end_first, 3, 8, 4, {}, {4}, 0},
      {"max_tokens cuts the best branch", table(), 3, 2, 4, {}, {2, 3}, -1},
      // stop ids replace the end token: 4 ends nothing, 3 does and is carried
      {"stop ids replace eot", table(), 3, 8, 4, {3, 0}, {2, 3}, -1},
      {"steps that all fail keep the best so far", dead_ends, 3, 8, 4, {}, {1}, 3},
      {"a vocabulary smaller than the width", tiny, 4, 8, 1, {}, {0, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Search run{c.model};
    core_beam_decode::Config cfg;
    cfg.max_tokens = c.max_tokens;
    cfg.eot_id = c.eot;
    cfg.stop_ids = c.stop;
    cfg.vocab_size = run.model.n_vocab();
    cfg.beam_size = c.width;
    const core_beam_decode::Result r = run.search(cfg);
    EXPECT_EQ(r.tokens, c.want);
    ASSERT_EQ(r.probs.size(), r.tokens.size());
    for (float p : r.probs) EXPECT_TRUE(p > 0.0f && p <= 1.0f) << p;
    if (c.steps >= 0) {
      EXPECT_EQ(run.model.steps, c.steps);
    }
    EXPECT_EQ(run.live, 0) << "snapshots left";
    // side by side the search takes the same path with the same probabilities, whatever
    // the threads that rank the branches
    for (int threads : {1, 4}) {
      cfg.threads = threads;
      Search side{c.model};
      const core_beam_decode::Result b = side.batched(cfg);
      EXPECT_EQ(b.tokens, r.tokens) << threads << " threads";
      EXPECT_EQ(b.probs, r.probs) << threads << " threads";
    }
  }
}

TEST(BranchedBeam, FinishedBranchIsCarriedWithTheFirstStopId) {
  // 1 leads, 3 finishes at once; after one step 1's children fall below the finished branch,
  // which must then win with its own tokens, not gain the carried stop id
  BigramModel m;
  m.prompt = {-9.0f, 1.2f, -9.0f, 1.0f};
  m.next[1] = {0.0f, 0.0f, 0.0f, 0.0f};
  m.next[0] = {0.0f, 0.0f, 0.0f, 0.0f};
  m.next[2] = {0.0f, 0.0f, 0.0f, 0.0f};
  Search run{m};
  core_beam_decode::Config cfg;
  cfg.stop_ids = {3, 2};
  cfg.eot_id = 0;
  cfg.vocab_size = 4;
  cfg.beam_size = 2;
  cfg.max_tokens = 5;
  const core_beam_decode::Result r = run.search(cfg);
  EXPECT_EQ(r.tokens, (std::vector<int>{3}));
  EXPECT_EQ(r.probs.size(), 1u);
  EXPECT_EQ(run.model.steps, 1);
  EXPECT_EQ(run.live, 0);
}

TEST(BranchedBeam, WidthOneEqualsGreedyWithItsProbabilities) {
  BigramModel m;
  m.prompt = {0.1f, 0.7f, 0.3f, -1.0f};
  m.next[1] = {0.2f, 0.0f, 2.0f, 0.5f};
  m.next[2] = {1.5f, 0.4f, 0.0f, 0.9f};
  m.next[0] = {0.0f, 0.3f, 0.1f, 2.5f};
  Search run{m};
  core_beam_decode::Config cfg;
  cfg.eot_id = 3;
  cfg.vocab_size = 4;
  cfg.beam_size = 1;
  const core_beam_decode::Result r = run.search(cfg);
  BigramModel g = m;
  sonus_greedy_params gp;
  gp.eos_id = 3;
  gp.n_vocab = 4;
  const int first = sonus_argmax(m.prompt.data(), 4);
  const sonus_decoder_output want = sonus_llm_greedy_decode(
      &g, first, sonus_softmax_norm(m.prompt.data(), 4, m.prompt[static_cast<size_t>(first)]), 0, BigramModel::embed,
      BigramModel::step, gp);
  EXPECT_EQ(r.tokens, std::vector<int>(want.ids.begin(), want.ids.end()));
  ASSERT_EQ(r.probs.size(), want.probs.size());
  for (size_t i = 0; i < r.probs.size(); ++i) EXPECT_NEAR(r.probs[i], want.probs[i], 1e-6);
  EXPECT_EQ(run.live, 0);
}

TEST(BranchedBeam, NothingToDecode) {
  Search run{table()};
  core_beam_decode::Config cfg;
  cfg.vocab_size = 0;
  EXPECT_TRUE(run.search(cfg).tokens.empty());
  run.model.prompt.clear();
  cfg.vocab_size = 5;
  EXPECT_TRUE(run.search(cfg).tokens.empty());
  EXPECT_EQ(run.saved, 0) << "no hook runs without logits";
}

}  // namespace
