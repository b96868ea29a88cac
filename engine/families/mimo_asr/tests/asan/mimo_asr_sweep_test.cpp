// A mimo-asr model or audio tokenizer cut short or with a flipped bit either fails with a
// line on standard error or opens and transcribes; nothing stops the program or reads out
// of bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "testing/malformed_sweep.h"
#include "testing/mimo_asr_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

std::vector<float> tone() {
  std::vector<float> pcm(2400);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  return pcm;
}

struct Files {
  fs::path dir = fs::temp_directory_path() / ("quorle-mimo-sweep-" + std::to_string(getpid()));
  fs::path model = dir / "model.gguf", tokenizer = dir / "tokenizer.gguf";
  Files() {
    fs::create_directories(dir);
    auto m = qt::mimo_asr_model({{"chain", "hi"}});
    auto t = qt::mimo_tokenizer_model({});
    EXPECT_TRUE(m.ok() && t.ok());
    EXPECT_TRUE(qt::write_gguf(model.string(), *m) && qt::write_gguf(tokenizer.string(), *t));
  }
  ~Files() { fs::remove_all(dir); }
};

void expect_clean(const qt::SweepReport& report) {
  for (const auto& f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.cuts, 500u);
  EXPECT_GT(report.flips, 500u);
  // flips in texts and values leave files that still open and run
  EXPECT_GT(report.opened, 0u);
}

TEST(MimoAsrSweep, DamagedModelsAreRefusedOrTranscribed) {
  const Files files;
  setenv("MIMO_ASR_TOKENIZER_PATH", files.tokenizer.c_str(), 1);
  auto model = qt::mimo_asr_model({{"chain", "hi"}});
  ASSERT_TRUE(model.ok()) << model.error();
  expect_clean(qt::session_sweep(*model, "mimo-asr", tone()));
  unsetenv("MIMO_ASR_TOKENIZER_PATH");
}

TEST(MimoAsrSweep, DamagedTokenizersAreRefusedOrTranscribed) {
  const Files files;
  const std::vector<float> pcm = tone();
  const std::string scratch = (files.dir / "damaged.gguf").string();
  expect_clean(qt::malformed_sweep(files.tokenizer.string(), scratch, [&](const std::string& damaged) {
    setenv("MIMO_ASR_TOKENIZER_PATH", damaged.c_str(), 1);
    sonus_session* s = sonus_session_open(files.model.c_str(), "mimo-asr", 1);
    if (s == nullptr) return false;
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
    const bool ok = r != nullptr;
    sonus_result_free(r);
    sonus_session_close(s);
    return ok;
  }));
  unsetenv("MIMO_ASR_TOKENIZER_PATH");
}

}  // namespace
