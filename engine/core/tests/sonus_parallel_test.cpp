// Chunks that run together on one session: each call on a decoding state of its own over the
// one copy of the weights, with exactly the results of the same calls made one at a time, for
// every family that keeps decoding states.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/decoding_state.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/core/tests/result_dump.h"
#include "engine/sonus.h"

namespace {

using namespace model_fixture;
using result_dump::dump;

#ifdef QUORLE_PARALLEL_TSAN
// ggml's own worker threads meet at barriers ThreadSanitizer cannot see; one thread a graph
// leaves only the decoding states' threads to check.
constexpr int kThreads = 1;
#else
constexpr int kThreads = 4;
#endif

struct Family {
  const char* backend;
  const char* layout;
  qt::GgufParams params;
  // q8_0 language-model weights, whose one-token steps of calls running at once meet in
  // one graph (core_state_step)
  bool meets = false;
};

class SonusParallel : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    const Family& f = GetParam();
    path_ = write_layout(f.layout, std::string("parallel-") + f.backend, f.params);
    ASSERT_FALSE(path_.empty());
    // chunks of different lengths and loudness, so that no two calls share a result
    for (int k = 0; k < 4; ++k) {
      std::mt19937 rng(static_cast<unsigned>(11 + k));
      std::normal_distribution<float> noise(0.0f, 0.05f + 0.03f * static_cast<float>(k));
      std::vector<float> pcm = tone(16000 + 4000 * k, 200.0f + 90.0f * static_cast<float>(k));
      for (float& x : pcm) x += noise(rng);
      chunks_.push_back(std::move(pcm));
    }
  }

  std::string run(sonus_session* s, size_t k) const {
    return dump(sonus_session_transcribe(s, chunks_[k].data(), static_cast<int>(chunks_[k].size())));
  }

  std::vector<std::string> serial(sonus_session* s, bool reversed) const {
    std::vector<std::string> out(chunks_.size());
    for (size_t n = 0; n < chunks_.size(); ++n) {
      const size_t k = reversed ? chunks_.size() - 1 - n : n;
      out[k] = run(s, k);
    }
    return out;
  }

  std::vector<std::string> together(sonus_session* s, bool reversed) const {
    std::vector<std::string> out(chunks_.size());
    std::vector<std::thread> threads;
    for (size_t n = 0; n < chunks_.size(); ++n) {
      const size_t k = reversed ? chunks_.size() - 1 - n : n;
      threads.emplace_back([&, k] { out[k] = run(s, k); });
    }
    for (auto& t : threads) t.join();
    return out;
  }

  fs::path path_;
  std::vector<std::vector<float>> chunks_;
};

TEST_P(SonusParallel, ChunksTogetherGiveWhatChunksInTurnGive) {
  sonus_session* s = sonus_session_open(path_.c_str(), GetParam().backend, kThreads);
  ASSERT_NE(s, nullptr) << sonus_last_error();
  // random weights never end a chunk by themselves; loops long enough that calls overlap in
  // them where their steps may meet, even on a loaded machine where a call's encoder and
  // prompt take many times their steps' time
  s->max_new_tokens = GetParam().meets ? 128 : 6;
  ASSERT_NE(s->ops->state_open, nullptr);
  size_t shared = 0, per_state = 0;
  s->ops->state_memory(*s, s->ctx, &shared, &per_state);
  EXPECT_GT(shared, 0u);
  EXPECT_GT(per_state, 0u);
  if (s->ops->call_memory) {
    // a call's figure grows with its chunk up to the longest chunk's
    const size_t one = s->ops->call_memory(*s, s->ctx, 16000), five = s->ops->call_memory(*s, s->ctx, 5 * 16000);
    EXPECT_GT(one, 0u);
    EXPECT_LE(one, five);
    EXPECT_LE(five, per_state);
  }

  const std::vector<std::string> first = serial(s, false);
  for (const auto& r : first) {
    ASSERT_NE(r, "null") << sonus_last_error();
    EXPECT_NE(r, "");
  }
  EXPECT_NE(first[0], first[1]);
  // a state's earlier calls leave nothing that changes the next one
  EXPECT_EQ(serial(s, true), first);

  // the memory bound would hold the count below what the test asks for
  s->decoding = 4;
  s->parallel = 4;
  s->memory_rule = false;
  core_lm_meeting* meeting = GetParam().meets ? static_cast<core_state*>(s->idle_states[0])->meeting : nullptr;
  if (GetParam().meets) {
    ASSERT_NE(meeting, nullptr);
#ifdef QUORLE_PARALLEL_TSAN
    meeting->threads_most = 1;  // as the states' graphs, for ThreadSanitizer
#endif
  }
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    EXPECT_EQ(together(s, reversed), first);
    EXPECT_LE(s->n_states, 4);
    EXPECT_EQ(s->idle_states.size(), static_cast<size_t>(s->n_states));
  }
  // the chunks' prompts differ in length, so calls joined and left the meeting at
  // different times, and their steps still met
  if (meeting) {
    EXPECT_GT(meeting->steps.batched_steps(), 0u);
  }
  ASSERT_EQ(sonus_session_set_parallel(s, 1), 1);
  EXPECT_EQ(s->n_states, 1);
  EXPECT_EQ(serial(s, false), first);
  sonus_session_close(s);
}

// The ThreadSanitizer build links only the qwen3-asr model writer.
const Family kFamilies[] = {
    {"qwen3", "qwen3_asr", {}},
    {"qwen3", "qwen3_asr", {{"type", "q8_0"}, {"d", "32"}}, true},
#ifndef QUORLE_PARALLEL_TSAN
    {"voxtral", "voxtral", {{"type", "q8_0"}, {"d", "32"}}, true},
    {"granite", "granite_speech", {{"type", "q8_0"}, {"d", "32"}, {"head_dim", "16"}}, true},
    {"parakeet", "parakeet", {}},
    {"cohere", "cohere", {}},
    {"canary", "canary", {{"max_ctx", "40"}}},
    {"canary-ctc", "canary_ctc", {}},
    {"voxtral", "voxtral", {}},
    {"granite", "granite_speech", {}},
#endif
};

// The memory rule over calls of different sizes (in MB): beside the largest running call,
// the others may add half of the shared bytes and the largest.
TEST(SonusParallelMemory, CallsStartWhileTheyFitBesideTheLargest) {
  struct Case {
    std::multiset<size_t> running;
    size_t bytes, shared;
    bool fits;
  };
  const Case cases[] = {
      {{}, 900, 100, true},                    // the first call always starts
      {{100}, 100, 700, true},                 // 100 <= (700 + 100) / 2
      {{100, 100, 100}, 100, 700, true},       // 300 <= 400
      {{100, 100, 100, 100}, 100, 700, true},  // 400 <= 400
      {{100, 100, 100, 100, 100}, 100, 700, false},
      {{100}, 600, 700, true},        // the new call is the largest: 100 <= 650
      {{600}, 100, 100, true},        // 100 <= 350
      {{600, 300}, 100, 100, false},  // 400 > 350
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.running.size() << " running, " << c.bytes << " more");
    EXPECT_EQ(sonus::calls_within_memory(c.running, c.bytes, c.shared), c.fits);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SonusParallel, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return std::string(info.param.layout) + (info.param.meets ? "_q8_0" : "");
                         });

}  // namespace
