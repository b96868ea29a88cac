// t5 model files as a download may bring them: the test models under both namings, each
// one without one of its tensors or with a key of another type, and a small one cut short
// or with a flipped bit. Each opens or is refused with a line; nothing stops the program,
// reads out of bounds or leaks (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include "testing/malformed_sweep.h"
#include "testing/t5_model.h"

namespace {

namespace qt = quorle::testing;

TEST(T5Sweep, EveryFixtureOpensAndCloses) {
  auto first = qt::t5_model({});
  auto second = qt::t5_model({{"names", "second"}});
  auto tied = qt::t5_model({{"tied", "1"}, {"tokens", "0"}});
  ASSERT_TRUE(first.ok() && second.ok() && tied.ok());
  qt::NamedModels models = qt::without_each_tensor(*first);
  for (auto& named : qt::without_each_tensor(*second)) models.push_back(std::move(named));
  models.emplace_back("first names", *first);
  models.emplace_back("second names", *second);
  models.emplace_back("tied", *tied);
  models.emplace_back("untied without a head", qt::with_key(*tied, "t5.tie_word_embeddings", uint32_t{0}));
  models.emplace_back("epsilon as f64", qt::with_key(*first, "t5.layer_norm_epsilon", 1e-6));
  models.emplace_back("scores as integers", qt::with_key(*first, "tokenizer.ggml.scores", std::vector<int32_t>{1}));
  models.emplace_back("too many layers", qt::with_key(*first, "t5.encoder.n_layers", uint32_t{1} << 30));
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "t5", &opened)) ADD_FAILURE() << f;
  // under each naming only the token table, the head and the encoder's final norm must stay
  EXPECT_EQ(opened, 2 * (first->tensors.size() - 3) + 3);
}

TEST(T5Sweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::t5_model({{"enc_layers", "1"},
                            {"dec_layers", "1"},
                            {"d", "8"},
                            {"d_kv", "4"},
                            {"ff", "8"},
                            {"vocab", "8"},
                            {"tokens", "4"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "madlad");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
