// m2m100 model files as a download may bring them: the test models, each one without one
// of its tensors or with a list of another type, and a small one cut short or with a
// flipped bit. Each opens or is refused with a line; nothing stops the program, reads out
// of bounds or leaks (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include "testing/m2m100_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;

TEST(M2m100Sweep, EveryFixtureOpensAndCloses) {
  auto base = qt::m2m100_model({});
  auto bare = qt::m2m100_model({{"enc_layers", "0"}, {"dec_layers", "0"}, {"tokens", "0"}, {"langs", "0"}});
  ASSERT_TRUE(base.ok() && bare.ok());
  qt::NamedModels models = qt::without_each_tensor(*base);
  models.emplace_back("valid", *base);
  models.emplace_back("no layers, tokens or languages", *bare);
  models.emplace_back("d_model as i32", qt::with_key(*base, "m2m100.d_model", int32_t{16}));
  models.emplace_back("ids as floats", qt::with_key(*base, "m2m100.lang_token_ids", std::vector<float>{1, 2}));
  models.emplace_back("too few ids", qt::with_key(*base, "m2m100.lang_token_ids", std::vector<int32_t>{1}));
  models.emplace_back("too many layers", qt::with_key(*base, "m2m100.decoder.n_layers", uint32_t{1} << 30));
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "m2m100", &opened)) ADD_FAILURE() << f;
  // every tensor but the three embeddings may go
  EXPECT_EQ(opened, base->tensors.size() - 3 + 2);
}

TEST(M2m100Sweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::m2m100_model({{"enc_layers", "1"},
                                {"dec_layers", "1"},
                                {"d", "8"},
                                {"ffn", "8"},
                                {"vocab", "8"},
                                {"positions", "4"},
                                {"tokens", "4"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "m2m100");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
