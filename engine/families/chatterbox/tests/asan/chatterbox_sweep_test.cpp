// chatterbox T3 files as a download may bring them: both forms with the placement switches,
// each one without one of its tensors, the failing key variants, and a small one cut short
// or with a flipped bit. Each opens or is refused with a line; nothing stops the program,
// reads out of bounds or leaks (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/chatterbox_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace qt = quorle::testing;
using qt::with_key;

qt::GgufModel layout(const qt::GgufParams& params) {
  auto m = qt::chatterbox_model(params);
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? *m : qt::GgufModel{};
}

TEST(ChatterboxSweep, EveryFixtureOpensAndCloses) {
  const qt::GgufModel llama = layout({}), gpt2 = layout({{"form", "gpt2"}});
  const qt::NamedModels valid = {{"llama", llama},
                                 {"gpt2", gpt2},
                                 {"hf", layout({{"hf", "1"}})},
                                 {"bare", layout({{"conds", "0"}, {"ve", "0"}, {"tokens", "0"}})},
                                 {"q8_0", layout({{"type", "q8_0"}, {"d", "32"}, {"ff", "64"}, {"head_dim", "16"}})}};
  for (const char* env : {"", "SONUS_CHATTERBOX_FORCE_GPU", "SONUS_CHATTERBOX_FULL_CPU"}) {
    if (*env) setenv(env, "1", 1);
    setenv("SONUS_CHATTERBOX_T3_SEED", "99", 1);
    size_t opened = 0;
    for (const auto& f : qt::open_and_close_each(valid, "chatterbox", &opened)) ADD_FAILURE() << f;
    EXPECT_EQ(opened, valid.size()) << env;
    if (*env) unsetenv(env);
    unsetenv("SONUS_CHATTERBOX_T3_SEED");
  }

  qt::NamedModels failing = qt::without_each_tensor(llama);
  for (auto& named : qt::without_each_tensor(gpt2)) failing.emplace_back("gpt2 " + named.first, named.second);
  failing.emplace_back("turbo over llama", with_key(llama, "chatterbox.t3.arch", std::string("chatterbox_turbo")));
  failing.emplace_back("llama over gpt2", with_key(gpt2, "chatterbox.t3.arch", std::string("chatterbox")));
  failing.emplace_back("huge layer count", with_key(llama, "chatterbox.t3.n_layers", uint32_t{0xffffffffu}));
  failing.emplace_back("huge head", with_key(llama, "chatterbox.t3.head_dim", uint32_t{1u << 30}));
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(failing, "chatterbox", &opened)) ADD_FAILURE() << f;
  // llama: 58 tensors of which 24 are needed; gpt2: 50 of which 30
  EXPECT_EQ(opened, (58u - 24u) + (50u - 30u));
}

TEST(ChatterboxSweep, DamagedFilesAreRefusedOrOpen) {
  const qt::SweepReport report = qt::load_sweep(
      layout({{"layers", "1"}, {"d", "8"}, {"head_dim", "4"}, {"ff", "8"}, {"tokens", "3"}}), "chatterbox");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
