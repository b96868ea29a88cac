// indextts model files as a download may bring them: the test models, each one without one
// of its tensors, and a small one cut short or with a flipped bit. Each opens or is refused
// with a line; nothing stops the program, reads out of bounds or leaks (this program is
// built with AddressSanitizer).

#include <gtest/gtest.h>

#include "testing/indextts_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(IndexTtsSweep, EveryFixtureOpensAndCloses) {
  auto base = qt::indextts_model({});
  auto bare = qt::indextts_model({{"tokens", "0"}, {"layers", "0"}});
  ASSERT_TRUE(base.ok() && bare.ok());
  qt::NamedModels models = qt::without_each_tensor(*base);
  models.emplace_back("valid", *base);
  models.emplace_back("no blocks or tokens", *bare);
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "indextts", &opened)) ADD_FAILURE() << f;
  // the blocks' biases and the three optional tensors may go
  EXPECT_EQ(opened, 4u * 6u + 3u + 2u);
}

TEST(IndexTtsSweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::indextts_model({{"layers", "2"}, {"tokens", "4"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "indextts");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
