// vibevoice model files as a download may bring them: cut short or with a flipped bit,
// missing any one tensor, or with a tensor of the wrong shape. Each opens or is refused,
// and each run answers or ends with a line; nothing stops the program, reads out of
// bounds or leaks (this program is built with AddressSanitizer).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "testing/malformed_sweep.h"
#include "testing/vibevoice_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

// Small enough to write a hundred times: 8 wide, texts only for the byte tokens.
const qt::GgufParams kSmall{{"reply", "72"},       {"d", "8"},          {"heads", "1"},  {"kv_heads", "1"},
                            {"ff", "8"},           {"texts", "256"},    {"stages", "3"}, {"ratios", "40,80"},
                            {"channels", "4,4,4"}, {"depths", "1,0,1"}, {"conn", "8"}};

// The damaged copies of this one are opened by the thousand: two stages, one block, eight
// token texts, so the header is short.
const qt::GgufParams kSweep{{"reply", "72"},     {"d", "8"},        {"heads", "1"},  {"kv_heads", "1"},
                            {"ff", "8"},         {"texts", "8"},    {"stages", "2"}, {"ratios", "80"},
                            {"channels", "4,4"}, {"depths", "1,0"}, {"conn", "8"},   {"type", "f16"}};

std::vector<float> tone() {
  std::vector<float> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  return pcm;
}

fs::path scratch() {
  const fs::path dir = fs::temp_directory_path() / ("quorle-vibevoice-asan-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

// Opens, runs once and closes; false when the open refused. `line` tells whether a failed
// open or an empty run wrote anything.
bool open_and_run(const fs::path& path, bool* answered, bool* line) {
  testing::internal::CaptureStderr();
  sonus_session* s = sonus_session_open(path.c_str(), "vibevoice", 1);
  *answered = false;
  if (s) {
    const std::vector<float> pcm = tone();
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
    *answered = r != nullptr;
    sonus_result_free(r);
    sonus_session_close(s);
  }
  *line = !testing::internal::GetCapturedStderr().empty();
  return s != nullptr;
}

TEST(VibeVoiceSweep, DamagedFilesAreRefusedOrRun) {
  auto model = qt::vibevoice_model(kSweep);
  ASSERT_TRUE(model.ok()) << model.error();
  const qt::SweepReport report = qt::session_sweep(*model, "vibevoice", tone());
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

TEST(VibeVoiceSweep, EveryTestModelAndEveryMissingTensor) {
  const fs::path dir = scratch();
  // the layouts the other tests use, each opened, run and closed
  const std::vector<qt::GgufParams> models = {
      {},
      {{"tied", "1"}, {"texts", "300"}},
      {{"stages", "3"}, {"ratios", "2,3"}, {"depths", "1,2,1"}, {"channels", "4,8,8"}, {"dw", "5"}, {"texts", "300"}},
      kSmall,
  };
  for (size_t i = 0; i < models.size(); ++i) {
    auto m = qt::vibevoice_model(models[i]);
    ASSERT_TRUE(m.ok()) << m.error();
    const fs::path path = dir / "model.gguf";
    ASSERT_TRUE(qt::write_gguf(path.string(), *m));
    bool answered = false, line = false;
    EXPECT_TRUE(open_and_run(path, &answered, &line)) << i;
  }

  auto base = qt::vibevoice_model(kSmall);
  ASSERT_TRUE(base.ok());
  bool answered = false, line = false;
  for (size_t drop = 0; drop < base->tensors.size(); ++drop) {
    qt::GgufModel m = *base;
    const std::string name = m.tensors[drop].name;
    m.tensors.erase(m.tensors.begin() + static_cast<std::ptrdiff_t>(drop));
    const fs::path path = dir / "missing.gguf";
    ASSERT_TRUE(qt::write_gguf(path.string(), m));
    EXPECT_TRUE(open_and_run(path, &answered, &line)) << name;
    // a run that gives nothing says why
    if (!answered) EXPECT_TRUE(line) << name;
  }

  // a mis-shaped tensor: a connector that reads five channels of a four-channel encoder
  qt::GgufModel m = *base;
  for (auto& t : m.tensors)
    if (t.name == "at_conn.fc1.weight") t.shape[0] = 5;
  const fs::path path = dir / "shape.gguf";
  ASSERT_TRUE(qt::write_gguf(path.string(), m));
  EXPECT_TRUE(open_and_run(path, &answered, &line));
  EXPECT_FALSE(answered);
  EXPECT_TRUE(line);
  fs::remove_all(dir);
}

}  // namespace
