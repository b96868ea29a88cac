// A kyutai-stt model file cut short or with a flipped bit either fails to open with a line
// on standard error or opens and transcribes; nothing stops the program or reads out of
// bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include <cmath>

#include "testing/kyutai_stt_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(KyutaiSttSweep, DamagedFilesAreRefusedOrTranscribed) {
  auto layout = qt::kyutai_stt_model({{"chain", "hi"}, {"layers", "1"}, {"d", "8"}, {"filters", "2"}, {"mimi_d", "8"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  std::vector<float> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report = qt::session_sweep(*layout, "kyutai", pcm);
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  // flips in texts and values leave models that still open and run
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
