// A gemma4-e2b model file cut short or with a flipped bit either fails to open with a line
// on standard error or opens and transcribes; nothing stops the program or reads out of
// bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include <cmath>

#include "testing/gemma4_e2b_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(Gemma4E2bSweep, DamagedFilesAreRefusedOrTranscribed) {
  auto layout =
      qt::gemma4_e2b_model({{"chain", "hi"}, {"ple", "0"}, {"channels", "2"}, {"audio_ff", "16"}, {"ff", "16"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  std::vector<float> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report = qt::session_sweep(*layout, "gemma4-e2b", pcm);
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  // flips in texts and values leave models that still open and run
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
