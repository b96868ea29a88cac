// A moonshine model file cut short or with a flipped bit either fails to open with a line on
// standard error or opens and transcribes; nothing stops the program or reads out of bounds
// (this program is built with AddressSanitizer). tokenizer.bin stays whole beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "testing/malformed_sweep.h"
#include "testing/moonshine_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

TEST(MoonshineSweep, DamagedFilesAreRefusedOrTranscribed) {
  auto layout =
      qt::moonshine_model({{"d", "8"}, {"heads", "2"}, {"kv_heads", "1"}, {"enc_ff", "8"}, {"ff", "8"}, {"c2", "8"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  const fs::path dir = fs::temp_directory_path() / ("quorle-moonshine-sweep-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(qt::write_gguf((dir / "model.gguf").string(), *layout).ok());
  ASSERT_TRUE(qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab()));
  std::vector<float> pcm(4000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report =
      qt::malformed_sweep((dir / "model.gguf").string(), (dir / "damaged.gguf").string(), [&](const std::string& path) {
        sonus_session* s = sonus_session_open(path.c_str(), "moonshine", 1);
        if (s == nullptr) return false;
        sonus_result_free(sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size())));
        sonus_session_close(s);
        return true;
      });
  fs::remove_all(dir);
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  EXPECT_GT(report.opened, 0u);
}

}  // namespace
