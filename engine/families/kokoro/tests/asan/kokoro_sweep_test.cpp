// kokoro model files as a download may bring them: the test model, each one without one of
// its tensors or of another architecture, and the model cut short or with a flipped bit.
// Each opens or is refused with a line; nothing stops the program, reads out of bounds or
// leaks (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include "testing/kokoro_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(KokoroSweep, EveryFixtureOpensAndCloses) {
  auto base = qt::kokoro_model({});
  ASSERT_TRUE(base.ok()) << base.error();
  qt::NamedModels models = qt::without_each_tensor(*base);
  qt::GgufModel other = *base;
  other.keys.front().value = std::string("kokoro2");
  models.emplace_back("kokoro2", std::move(other));
  models.emplace_back("valid", *base);
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "kokoro", &opened)) ADD_FAILURE() << f;
  // only the unchecked tensors may go
  EXPECT_EQ(opened, 3u);
}

// Every open that works sets up two schedulers for graphs of 262144 nodes, which under
// AddressSanitizer take seconds: the damaged copies come from a model of few keys, so that
// there are fewer of them.
TEST(KokoroSweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::kokoro_model({{"tokens", "2"}});
  ASSERT_TRUE(base.ok());
  std::erase_if(base->keys, [](const qt::GgufKey& k) {
    return k.name.find("plbert") != std::string::npos || k.name.find("kernel") != std::string::npos ||
           k.name.find("dilation") != std::string::npos;
  });
  const qt::SweepReport report = qt::load_sweep(*base, "kokoro");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
