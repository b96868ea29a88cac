// orpheus model files as a download may bring them: the test models, each one without one
// of its tensors, and a small one cut short or with a flipped bit. Each opens or is refused
// with a line; nothing stops the program, reads out of bounds or leaks (this program is
// built with AddressSanitizer).

#include <gtest/gtest.h>

#include "testing/malformed_sweep.h"
#include "testing/orpheus_model.h"

namespace {

namespace qt = quorle::testing;

TEST(OrpheusSweep, EveryFixtureOpensAndCloses) {
  auto base = qt::orpheus_model({{"speakers", "2"}});
  auto tied = qt::orpheus_model({{"tied", "1"}, {"type", "q8_0"}, {"ff", "64"}});
  ASSERT_TRUE(base.ok() && tied.ok());
  qt::NamedModels models = qt::without_each_tensor(*base);
  models.emplace_back("valid", *base);
  models.emplace_back("tied q8_0", *tied);
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "orpheus", &opened)) ADD_FAILURE() << f;
  // only the head may go
  EXPECT_EQ(opened, 3u);
}

TEST(OrpheusSweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::orpheus_model({{"layers", "1"}, {"d", "16"}, {"head_dim", "8"}, {"ff", "16"}, {"vocab", "16"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "orpheus");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
