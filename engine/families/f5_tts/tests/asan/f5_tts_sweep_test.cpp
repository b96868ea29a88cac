// f5-tts files as a download may bring them: the test models, each one without one of its
// tensors (all of which still open), block counts the loader refuses, and a small one cut
// short or with a flipped bit. Each opens or is refused with a line; nothing stops the
// program, reads out of bounds or leaks (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include "testing/f5_tts_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(F5TtsSweep, EveryFixtureOpensAndCloses) {
  auto base = qt::f5_tts_model({});
  auto empty = qt::f5_tts_model({{"depth", "0"}, {"conv_layers", "0"}, {"voc_layers", "0"}, {"tokens", "0"}});
  ASSERT_TRUE(base.ok() && empty.ok());
  qt::NamedModels models = qt::without_each_tensor(*base);
  models.emplace_back("valid", *base);
  models.emplace_back("no blocks", *empty);
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "f5-tts", &opened)) ADD_FAILURE() << f;
  // a missing tensor is reported and never refuses the file
  EXPECT_EQ(opened, models.size());

  qt::NamedModels refused;
  for (const char* key : {"f5.depth", "f5.conv_layers", "f5.voc_num_layers"}) {
    for (int32_t n : {-1, 257, 0x7fffffff}) {
      qt::GgufModel m = *base;
      for (auto& k : m.keys)
        if (k.name == key) k.value = n;
      refused.emplace_back(std::string(key) + "=" + std::to_string(n), std::move(m));
    }
  }
  opened = 0;
  for (const auto& f : qt::open_and_close_each(refused, "f5-tts", &opened)) ADD_FAILURE() << f;
  EXPECT_EQ(opened, 0u);
}

TEST(F5TtsSweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::f5_tts_model({{"depth", "1"}, {"conv_layers", "1"}, {"voc_layers", "1"}, {"tokens", "3"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "f5-tts");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
