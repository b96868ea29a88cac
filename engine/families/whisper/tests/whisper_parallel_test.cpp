// Calls that run together on one whisper session: each on a decoding state of its own over
// the one copy of the weights, with the same results as calls made one after another.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/sonus_session.h"
#include "engine/families/whisper/tests/whisper_fixture.h"
#include "engine/sonus.h"

namespace {

using namespace whisper_fixture;

// Every value of a result, printed.
std::string dump(sonus_result* r) {
  // A failed call becomes the text "null", which stays distinct from the empty string of a result
  // without segments.
  if (!r) return "null";
  std::string out;
  for (int i = 0; i < sonus_result_n_segments(r); ++i) {
    out += std::to_string(sonus_result_segment_t0(r, i)) + "-" + std::to_string(sonus_result_segment_t1(r, i)) + " " +
           sonus_result_segment_text(r, i) + "\n";
    // Probabilities go through std::to_string, so they are compared to six decimals and smaller
    // differences do not show.
    for (int j = 0; j < sonus_result_n_tokens(r, i); ++j)
      out += "  " + std::string(sonus_result_token_text(r, i, j)) + " " +
             std::to_string(sonus_result_token_t0(r, i, j)) + "-" + std::to_string(sonus_result_token_t1(r, i, j)) +
             " " + std::to_string(sonus_result_token_p(r, i, j)) + "\n";
  }
  // The result is used up here: its texts are already copied into out, so callers pass a fresh
  // result and never touch it again.
  sonus_result_free(r);
  return out;
}

class WhisperParallel : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::WhisperShape shape;
    shape.n_audio_ctx = 100;  // 2 s windows
    shape.n_text_ctx = 16;
    path_ = (dir_ / "random.bin").string();
    ASSERT_TRUE(qt::write_whisper_file(path_, qt::whisper_random_model(shape, 7)).ok());
    // Chunk k is seeded with k and differs in length and loudness: chunk 3 has 16000 + 4800 =
    // 20800 samples at deviation 0.05 + 0.06 = 0.11. Different inputs help to show a result that
    // lands with the wrong call.
    for (int k = 0; k < 4; ++k) {
      std::mt19937 rng(static_cast<unsigned>(k));
      std::normal_distribution<float> noise(0.0f, 0.05f + 0.02f * static_cast<float>(k));
      chunks_.emplace_back(static_cast<size_t>(16000 + 1600 * k));
      for (float& x : chunks_.back()) x = noise(rng);
    }
  }

  // Results are stored by chunk number, not by call order, so a reversed run compares directly
  // with a forward one.
  std::vector<std::string> serial(sonus_session* s, bool reversed) const {
    std::vector<std::string> out(chunks_.size());
    for (size_t n = 0; n < chunks_.size(); ++n) {
      const size_t k = reversed ? chunks_.size() - 1 - n : n;
      out[k] = dump(sonus_session_transcribe(s, chunks_[k].data(), static_cast<int>(chunks_[k].size())));
    }
    return out;
  }

  // One thread per chunk. out has its full size before the first thread starts and each thread
  // writes only its own element, so no lock is needed; the joins must come before out is returned.
  std::vector<std::string> together(sonus_session* s) const {
    std::vector<std::string> out(chunks_.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < chunks_.size(); ++k)
      threads.emplace_back([&, k] {
        out[k] = dump(sonus_session_transcribe(s, chunks_[k].data(), static_cast<int>(chunks_[k].size())));
      });
    for (auto& t : threads) t.join();
    return out;
  }

  qt::TempDir dir_;
  std::string path_;
  std::vector<std::vector<float>> chunks_;
};

TEST_F(WhisperParallel, CallsTogetherGiveWhatCallsInTurnGive) {
  LogCapture quiet;
  sonus_session* s = sonus_session_open(path_.c_str(), "whisper", 4);
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> first = serial(s, false);
  // Without this check, runs that all fail would compare equal below.
  for (const auto& r : first) ASSERT_NE(r, "null");
  // a state's earlier runs leave nothing that changes the next one
  EXPECT_EQ(serial(s, true), first);

  // With a limit of 2, the four threads have to share two states, and the limit drops while four
  // may exist.
  for (int parallel : {4, 2}) {
    ASSERT_EQ(sonus_session_set_parallel(s, parallel), parallel);
    EXPECT_EQ(together(s), first) << parallel << " at once";
    // Fewer states than the limit is fine, since a call may finish before another starts; after
    // the joins every state must be back in the idle list.
    EXPECT_LE(s->n_states, parallel);
    EXPECT_EQ(s->idle_states.size(), static_cast<size_t>(s->n_states));
  }
  ASSERT_EQ(sonus_session_set_parallel(s, 1), 1);
  EXPECT_EQ(s->n_states, 1);  // the idle states beyond the count are freed
  EXPECT_EQ(serial(s, false), first);
  sonus_session_close(s);
}

}  // namespace
