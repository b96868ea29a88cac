// omniasr model files (CTC and LLM) cut short or with a flipped bit either fail to open
// with a line on standard error or open and transcribe; nothing stops the program or reads
// out of bounds (this program is built with AddressSanitizer).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "testing/malformed_sweep.h"
#include "testing/omniasr_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

struct Form {
  const char* name;
  const char* backend;
  qt::GgufParams params;
};

TEST(OmniasrSweep, DamagedFilesAreRefusedOrTranscribed) {
  // two convolutions and narrow widths keep the files small; the usual 320-sample frame
  const qt::GgufParams small = {{"conv", "8,8"}, {"kernel", "10,8"}, {"stride", "5,64"}, {"d", "16"},
                                {"ffn", "16"},   {"layers", "1"},    {"vocab", "6"}};
  qt::GgufParams llm = small;
  llm.insert({{"kind", "llm"},
              {"d_dec", "16"},
              {"head_dim_dec", "8"},
              {"dec_layers", "1"},
              {"ffn_dec", "16"},
              {"langs", "2"},
              {"streaming", "1"}});
  const std::vector<Form> forms = {{"ctc", "omniasr", small}, {"llm", "omniasr-llm", llm}};
  std::vector<float> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const fs::path dir = fs::temp_directory_path() / ("quorle-omniasr-sweep-" + std::to_string(getpid()) + f.name);
    fs::create_directories(dir);
    const fs::path model = dir / "model.gguf";
    auto layout = qt::omniasr_model(f.params);
    ASSERT_TRUE(layout.ok()) << layout.error();
    ASSERT_TRUE(qt::write_gguf(model.string(), *layout).ok());
    const qt::SweepReport report =
        qt::malformed_sweep(model.string(), (dir / "damaged.gguf").string(), [&](const std::string& path) {
          sonus_session* s = sonus_session_open(path.c_str(), f.backend, 1);
          if (s == nullptr) return false;
          sonus_result_free(sonus_session_transcribe(s, pcm.data(), 8000));
          sonus_session_close(s);
          return true;
        });
    for (const auto& fault : report.faults) ADD_FAILURE() << fault;
    EXPECT_GT(report.cuts, 500u);
    EXPECT_GT(report.flips, 500u);
    EXPECT_GT(report.opened, 0u);
    fs::remove_all(dir);
  }
}

}  // namespace
