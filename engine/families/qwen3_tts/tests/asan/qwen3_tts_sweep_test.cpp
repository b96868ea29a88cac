// qwen3-tts model files as a download may bring them: every test model with each of the
// load's switches, each one without one of its tensors or with a code-predictor tensor of
// another shape, and a small one cut short or with a flipped bit. Each opens or is refused
// with a line; nothing stops the program, reads out of bounds or leaks (this program is
// built with AddressSanitizer).

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/malformed_sweep.h"
#include "testing/qwen3_tts_model.h"

namespace {

namespace qt = quorle::testing;

const qt::GgufParams kSmall{{"layers", "1"},   {"d", "32"},         {"heads", "1"},       {"ff", "32"},
                            {"vocab", "8"},    {"text_vocab", "8"}, {"text_hidden", "8"}, {"cp_layers", "1"},
                            {"cp_d", "32"},    {"cp_heads", "1"},   {"cp_ff", "32"},      {"groups", "3"},
                            {"cp_vocab", "8"}, {"type", "f16"}};

qt::GgufModel layout(const qt::GgufParams& params) {
  auto m = qt::qwen3_tts_model(params);
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? *m : qt::GgufModel{};
}

TEST(Qwen3TtsSweep, EveryFixtureOpensAndCloses) {
  qt::NamedModels valid = {{"default", layout({})},
                           {"speaker", layout({{"speaker", "1"}})},
                           {"custom voice", layout({{"model_type", "custom_voice"}})},
                           {"full vocabulary", layout({{"tokens", "151936"}})},
                           {"q8_0", layout({{"type", "q8_0"}, {"cp_type", "q8_0"}})},
                           {"one group", layout({{"groups", "1"}})},
                           {"no layers", layout({{"layers", "0"}, {"cp_layers", "0"}})},
                           {"small", layout(kSmall)}};
  const std::vector<std::vector<std::pair<const char*, const char*>>> switches = {
      {},
      {{"QWEN3_TTS_FUSED_QKV", "1"}},
      {{"QWEN3_TTS_CP_BACKEND", "cpu-f16"}, {"QWEN3_TTS_O15", "1"}},
      {{"SONUS_KV_QUANT", "q8_0"}, {"SONUS_KV_QUANT_V", "f32"}, {"SONUS_KV_ON_CPU", "1"}},
  };
  for (const auto& vars : switches) {
    for (const auto& [name, value] : vars) setenv(name, value, 1);
    size_t opened = 0;
    for (const auto& f : qt::open_and_close_each(valid, "qwen3-tts", &opened)) ADD_FAILURE() << f;
    EXPECT_EQ(opened, valid.size());
    for (const auto& [name, value] : vars) unsetenv(name);
  }

  const qt::GgufModel base = layout({{"speaker", "1"}});
  qt::NamedModels failing = qt::without_each_tensor(base);
  for (const char* name : {"code_pred.blk.0.attn_q.weight", "code_pred.blk.1.ffn_down.weight",
                           "code_pred.output.0.weight", "talker.blk.0.attn_k.weight"}) {
    qt::GgufModel m = base;
    for (auto& t : m.tensors)
      if (t.name == name) {
        t.shape = {t.shape[0] / 2, t.shape[1]};
        t.values.clear();
      }
    failing.emplace_back(std::string("half ") + name, std::move(m));
  }
  size_t opened = 0;
  for (const auto& f : qt::open_and_close_each(failing, "qwen3-tts", &opened)) ADD_FAILURE() << f;
  EXPECT_GT(opened, 0u);
  EXPECT_LT(opened, failing.size());
}

TEST(Qwen3TtsSweep, DamagedFilesAreRefusedOrOpen) {
  const qt::SweepReport report = qt::load_sweep(layout(kSmall), "qwen3-tts");
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
