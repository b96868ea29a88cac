// Work spread over threads never ends the process: a thread the system will not start leaves
// its share to the threads that run, and what a worker throws (a refused allocation above
// all) becomes the engine call's failure value with its reason.

#include "engine/core/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/sonus.h"
#include "testing/fixtures.h"
#include "testing/whisper_writer.h"

namespace {

namespace qt = quorle::testing;

struct Faults {
  explicit Faults(sonus::worker_faults f) { sonus::worker_faults_for_tests() = f; }
  ~Faults() { sonus::worker_faults_for_tests() = {}; }
};

TEST(Workers, EveryPartRunsOnFewerThreadsAndAWorkersFailureReachesTheCaller) {
  for (int threads : {-1, 0, 1}) {
    SCOPED_TRACE(threads);
    Faults limit({.threads = threads});
    std::vector<std::atomic<int>> runs(8);
    sonus::run_parts(8, [&](int k) { ++runs[static_cast<size_t>(k)]; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
  // an allocation the system refuses inside a worker thread, not on the caller's
  std::atomic<int> done{0};
  EXPECT_THROW(sonus::run_parts(4,
                                [&](int k) {
                                  if (k == 3) {
                                    std::vector<char> huge(std::numeric_limits<std::ptrdiff_t>::max() / 2);
                                    huge[0] = 1;
                                  }
                                  ++done;
                                }),
               std::bad_alloc);
  EXPECT_LE(done.load(), 3);
}

// The whisper front end spreads its frames over the session's threads.
TEST(Workers, AnEngineCallWithoutThreadsRunsOnFewerAndOneWhoseWorkerFailsAnswersNull) {
  qt::TempDir dir;
  const std::string path = (dir / "hand.bin").string();
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_hand_model()).ok());
  sonus_session* s = sonus_session_open(path.c_str(), "whisper", 4);
  ASSERT_NE(s, nullptr);
  std::vector<float> pcm(32000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  auto text = [&]() -> std::string {
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
    if (!r) return "(null) " + std::string(sonus_last_error());
    std::string t = sonus_result_n_segments(r) > 0 ? sonus_result_segment_text(r, 0) : "";
    sonus_result_free(r);
    return t;
  };
  {
    Faults none_start({.threads = 0});
    EXPECT_EQ(text(), " hello world");
  }
  {
    Faults failing({.failing_part = 1});
    EXPECT_EQ(text(),
              "(null) whisper_pcm_to_mel_with_state: failed to compute mel spectrogram; "
              "whisper_full_with_state: failed to compute log mel spectrogram");
  }
  EXPECT_EQ(text(), " hello world");  // the session goes on as before
  sonus_session_close(s);
}

}  // namespace
