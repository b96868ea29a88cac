// A firered-asr model file cut short or with a flipped bit either fails to open with a line
// on standard error or opens and transcribes; nothing stops the program or reads out of
// bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include <cmath>

#include "testing/firered_asr_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(FireredAsrSweep, DamagedFilesAreRefusedOrTranscribed) {
  auto layout = qt::firered_asr_model({{"chain", "5.6"}, {"d", "8"}, {"ff", "8"}, {"dec_ff", "8"}, {"kernel", "3"},
                                       {"odim", "260"}, {"pe_maxlen", "8"}, {"dec_pe", "4"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  std::vector<float> pcm(4000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report = qt::session_sweep(*layout, "firered-asr", pcm);
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  // flips in texts and values leave models that still open and run
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
