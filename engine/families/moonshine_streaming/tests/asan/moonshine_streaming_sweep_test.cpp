// A moonshine-streaming model file cut short or with a flipped bit either fails to open with
// a line on standard error or opens and transcribes; nothing stops the program or reads out
// of bounds (this program is built with AddressSanitizer). tokenizer.bin stays whole beside
// the damaged copies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "testing/malformed_sweep.h"
#include "testing/moonshine_model.h"
#include "testing/moonshine_streaming_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

TEST(MoonshineStreamingSweep, DamagedFilesAreRefusedOrTranscribed) {
  auto layout = qt::moonshine_streaming_model({{"g", "8"},
                                               {"d", "8"},
                                               {"heads", "2"},
                                               {"kv_heads", "1"},
                                               {"dec_heads", "2"},
                                               {"dec_kv_heads", "1"},
                                               {"enc_ff", "8"},
                                               {"ff", "8"},
                                               {"pos", "8"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  const fs::path dir = fs::temp_directory_path() / ("quorle-moonshine-streaming-sweep-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(qt::write_gguf((dir / "model.gguf").string(), *layout).ok());
  ASSERT_TRUE(qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab()));
  std::vector<float> pcm(2400);  // 8 encoder frames, the rows of the positions table
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report =
      qt::malformed_sweep((dir / "model.gguf").string(), (dir / "damaged.gguf").string(), [&](const std::string& path) {
        sonus_session* s = sonus_session_open(path.c_str(), "moonshine-streaming", 1);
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
