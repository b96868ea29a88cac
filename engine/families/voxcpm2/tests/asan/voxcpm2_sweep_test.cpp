// voxcpm2 model files as a download may bring them: the test models, each one without one
// of its tensors or with a count too large, a small one cut short or with a flipped bit,
// and the vocabulary blob reader on every prefix of a blob. Each model opens or is refused
// with a line; nothing stops the program, reads out of bounds or leaks (this program is
// built with AddressSanitizer).

#include <gtest/gtest.h>

#include <memory>

#include "engine/families/voxcpm2/voxcpm2_impl.h"
#include "testing/malformed_sweep.h"
#include "testing/voxcpm2_model.h"

namespace {

namespace qt = quorle::testing;

TEST(Voxcpm2Sweep, EveryFixtureOpensAndCloses) {
  auto base = qt::voxcpm2_model({{"layers", "1"}});
  auto blob = qt::voxcpm2_model({{"layers", "1"}, {"tokens", "0"}, {"blob", "5"}});
  ASSERT_TRUE(base.ok() && blob.ok());
  qt::NamedModels models = qt::without_each_tensor(*base);
  models.emplace_back("valid", *base);
  models.emplace_back("vocabulary blob", *blob);
  models.emplace_back("too many layers", qt::with_key(*base, "voxcpm2.tslm.n_layers", 1u << 30));
  models.emplace_back("too large a vocabulary", qt::with_key(*base, "tokenizer.n_vocab", 1u << 30));
  models.emplace_back("too large caches", qt::with_key(*base, "voxcpm2.ralm.head_dim", 1u << 30));
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "voxcpm2", &opened)) ADD_FAILURE() << f;
  // no tensor is needed to load
  EXPECT_EQ(opened, base->tensors.size() + 2);
}

TEST(Voxcpm2Sweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::voxcpm2_model(
      {{"layers", "1"}, {"d", "8"}, {"head_dim", "8"}, {"ff", "8"}, {"vocab", "8"}, {"tokens", "0"}, {"blob", "3"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "voxcpm2");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

TEST(Voxcpm2Sweep, BlobReaderOnEveryPrefix) {
  const std::vector<float> values = qt::voxcpm2_blob({"", "a", std::string(300, 'x'), "tail"});
  const std::vector<uint8_t> blob = voxcpm2_blob_bytes(values.data(), values.size());
  for (size_t n = 0; n <= blob.size(); ++n) {
    // exactly n bytes on the heap, so that a read past them is a fault
    std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
    std::copy(blob.begin(), blob.begin() + static_cast<long>(n), prefix.get());
    const std::vector<std::string> tokens = voxcpm2_read_vocab_blob(prefix.get(), n, 100);
    size_t whole = 0;
    for (size_t at = 0, i = 0; i < 4; ++i) {
      const size_t len = size_t{blob[at]} | size_t{blob[at + 1]} << 8;
      if (at + 2 + len > n) break;
      at += 2 + len;
      ++whole;
    }
    EXPECT_EQ(tokens.size(), whole) << n;
  }
}

}  // namespace
