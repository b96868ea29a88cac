// A whisper session end to end under AddressSanitizer: open the hand-set model by backend
// name, transcribe, read segments and tokens, free everything; the leak check runs at exit.
// Then full runs with token times from the alignment heads, whose work context and CPU
// backend come and go with every window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/families/whisper/whisper_impl.h"
#include "engine/sonus.h"
#include "testing/whisper_writer.h"

TEST(WhisperSessionAsan, TranscribeAndFree) {
  namespace qt = quorle::testing;
  const std::string path = ::testing::TempDir() + "whisper_session_" + std::to_string(getpid()) + ".bin";
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_hand_model()).ok());
  sonus_session* s = sonus_session_open(path.c_str(), "whisper", 2);
  ASSERT_NE(s, nullptr);
  std::vector<float> pcm(32000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  for (int run = 0; run < 2; ++run) {
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(sonus_result_n_segments(r), 1);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), " hello world");
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    for (int j = 0; j < sonus_result_n_tokens(r, 0); ++j) EXPECT_NE(sonus_result_token_text(r, 0, j), nullptr);
    sonus_result_free(r);
  }
  sonus_result* short_input = sonus_session_transcribe(s, pcm.data(), 800);
  ASSERT_NE(short_input, nullptr);  // too short: no segments, but no failure either
  EXPECT_EQ(sonus_result_n_segments(short_input), 0);
  sonus_result_free(short_input);
  sonus_session_close(s);
  std::remove(path.c_str());
}

TEST(WhisperSessionAsan, AlignmentHeadTimes) {
  namespace qt = quorle::testing;
  const std::string path = ::testing::TempDir() + "whisper_dtw_" + std::to_string(getpid()) + ".bin";
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_hand_model()).ok());
  whisper_context_options o = whisper_context_options_default();
  o.use_gpu = false;
  o.flash_attn = false;
  o.dtw_token_timestamps = true;
  o.dtw_aheads_preset = DTW_AHEADS_N_TOP_MOST;
  o.dtw_n_top = 1;
  o.dtw_work_bytes = 16u * 1024 * 1024;
  whisper_context* ctx = whisper_open_from_file(path.c_str(), o);
  ASSERT_NE(ctx, nullptr);
  std::vector<float> pcm(32000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
  p.n_threads = 2;
  for (int n : {32000, 1920}) {  // the second window is too short for the full filter
    ASSERT_EQ(whisper_full(ctx, p, pcm.data(), n), 0);
    ASSERT_EQ(whisper_result_n_segments(ctx), 1);
    EXPECT_EQ(whisper_result_token_data(ctx, 0, 1).dtw_time, 0);
  }
  whisper_context_free(ctx);
  std::remove(path.c_str());
}
