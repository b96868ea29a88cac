// piper files as a download may bring them: the test models, each one without one of its
// tensors, the counts and tables the loader refuses, a small one cut short or with a flipped
// bit, and the phoneme-table reader on every prefix of its fixtures. Each opens or is refused
// with a line; nothing stops the program, reads out of bounds or leaks (this program is
// built with AddressSanitizer).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/families/piper/piper_impl.h"
#include "testing/malformed_sweep.h"
#include "testing/piper_model.h"

namespace {

namespace qt = quorle::testing;
using qt::with_key;

TEST(PiperSweep, EveryFixtureOpensAndCloses) {
  auto base = qt::piper_model({});
  auto most = qt::piper_model({{"sdp_flows", "5"}, {"flow_blocks", "6"}, {"kernels", "3,5,7,9,11,13,15,17,19,21"}});
  ASSERT_TRUE(base.ok() && most.ok());
  qt::NamedModels models = qt::without_each_tensor(*base);
  models.emplace_back("valid", *base);
  models.emplace_back("most flows and kernels", *most);
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(models, "piper", &opened)) ADD_FAILURE() << f;
  // only the embedding and the projection may not go
  EXPECT_EQ(opened, models.size() - 2);

  const qt::NamedModels refused = {
      {"six duration flows", with_key(*base, "piper.n_sdp_flows", uint32_t{6})},
      {"seven coupling blocks", with_key(*base, "piper.n_flow_blocks", uint32_t{7})},
      {"huge stages", with_key(*base, "piper.n_upsample_stages", uint32_t{0xffffffffu})},
      {"huge layers", with_key(*base, "piper.n_layers_enc", uint32_t{1u << 31})},
      {"empty table", with_key(*base, "piper.phoneme_id_map", std::string())},
      {"table of a letter in an array", with_key(*base, "piper.phoneme_id_map", std::string(R"({"a":[1,x]})"))},
  };
  opened = 0;
  for (const auto& f : qt::open_and_close_each(refused, "piper", &opened)) ADD_FAILURE() << f;
  EXPECT_EQ(opened, 0u);
}

TEST(PiperSweep, DamagedFilesAreRefusedOrOpen) {
  auto base = qt::piper_model({{"enc_layers", "1"},
                               {"flow_blocks", "1"},
                               {"wn_layers", "1"},
                               {"stages", "1"},
                               {"sdp_flows", "1"},
                               {"kernels", "3"}});
  ASSERT_TRUE(base.ok());
  const qt::SweepReport report = qt::load_sweep(*base, "piper");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

// Each prefix sits in a buffer of its own size, so a read past its end is caught.
TEST(PiperSweep, TableReaderOnEveryPrefix) {
  const std::string texts[] = {qt::kPiperPhonemeMap, R"(x {"a":[14],"b":[15,16]} y)",
                               R"({"q\"x\\":[-2147483648, 2147483647],"\n":[]})", "{\n\t\"ɑ\" : [1-2, -],\r\n}"};
  size_t parsed = 0;
  for (const std::string& text : texts) {
    for (size_t n = 0; n <= text.size(); ++n) {
      std::unique_ptr<char[]> copy(new char[n]);
      std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), copy.get());
      std::vector<piper_phoneme> table;
      parsed += piper_parse_phoneme_id_map(std::string_view(copy.get(), n), table) ? 1 : 0;
    }
  }
  EXPECT_GT(parsed, 0u);
}

}  // namespace
