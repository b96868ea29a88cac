// A granite-speech model file cut short or with a flipped bit either fails to open with a
// line on standard error or opens and transcribes; nothing stops the program or reads out
// of bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "testing/granite_speech_model.h"
#include "testing/malformed_sweep.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

TEST(GraniteSpeechSweep, DamagedFilesAreRefusedOrTranscribed) {
  const fs::path dir = fs::temp_directory_path() / ("quorle-granite-sweep-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "model.gguf";
  auto layout = qt::granite_speech_model({{"chain", "hi"}, {"layers", "1"}, {"proj_layers", "1"}});
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_TRUE(qt::write_gguf(model.string(), *layout).ok());

  std::vector<float> pcm(4000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const qt::SweepReport report = qt::malformed_sweep(model.string(), (dir / "damaged.gguf").string(),
                                                     [&](const std::string& path) {
                                                       sonus_session* s = sonus_session_open(path.c_str(), "granite", 1);
                                                       if (s == nullptr) return false;
                                                       s->max_new_tokens = 4;  // damaged texts may hide the end token
                                                       sonus_result_free(sonus_session_transcribe(s, pcm.data(), 4000));
                                                       sonus_session_close(s);
                                                       return true;
                                                     });
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 1000u);
  EXPECT_GT(report.flips, 1000u);
  // flips in texts and values leave models that still open and run
  EXPECT_GT(report.opened, 0u);
  fs::remove_all(dir);
}

}  // namespace
