// A wav2vec2 model file cut short or with a flipped bit either fails to open with a line
// on standard error or opens and transcribes; nothing stops the program or reads out of
// bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "testing/malformed_sweep.h"
#include "testing/wav2vec2_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

TEST(Wav2vec2Sweep, DamagedFilesAreRefusedOrTranscribed) {
  const fs::path dir = fs::temp_directory_path() / ("quorle-wav2vec2-sweep-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "model.gguf";
  // two feature-encoder layers keep the file small: few tensors, the usual 320-sample hop
  auto layout = qt::wav2vec2_model({{"conv", "16,16"},
                                    {"kernel", "10,8"},
                                    {"stride", "5,64"},
                                    {"hidden", "16"},
                                    {"ffn", "32"},
                                    {"layers", "1"},
                                    {"vocab", "4"},
                                    {"feat_norm", "layer"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_TRUE(qt::write_gguf(model.string(), *layout).ok());

  std::vector<float> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report =
      qt::malformed_sweep(model.string(), (dir / "damaged.gguf").string(), [&](const std::string& path) {
        sonus_session* s = sonus_session_open(path.c_str(), "wav2vec2", 1);
        if (s == nullptr) return false;
        sonus_result_free(sonus_session_transcribe(s, pcm.data(), 8000));
        sonus_session_close(s);
        return true;
      });
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 500u);
  EXPECT_GT(report.flips, 500u);
  // flips in texts and values leave models that still open and run
  EXPECT_GT(report.opened, 0u);
  fs::remove_all(dir);
}

}  // namespace
