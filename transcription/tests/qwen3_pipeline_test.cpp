// A local transcription through the real engine: a synthetic FireRedVAD cuts three tone
// bursts out of an MP4, the hand-set qwen3-asr chain model (found by its name in the
// model folder) answers "hi" for each, and the stand-in aligner times the text (the real
// aligner needs a model of its own).
#include <gtest/gtest.h>

#include "models/folders.h"
#include "testing/fake_engine.h"
#include "testing/firered_vad_model.h"
#include "testing/fixtures.h"
#include "testing/qwen3_asr_model.h"
#include "transcription/aligner.h"
#include "transcription/local_flow.h"

namespace quorle::transcription {
namespace {
namespace fs = std::filesystem;

void write_layout(const fs::path& path, Result<testing::GgufModel> model) {
  ASSERT_TRUE(model.ok()) << model.error();
  auto info = testing::write_gguf(path.string(), *model);
  ASSERT_TRUE(info.ok()) << info.error();
}

TEST(Qwen3Pipeline, ThreeBurstsGiveThreeSegmentsThroughTheRealEngine) {
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv vad{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "firered-vad.gguf").string()};
  write_layout(tmp / "firered-vad.gguf", testing::firered_vad_model({}));
  fs::create_directories(tmp / "models");
  write_layout(tmp / "models" / "qwen3-asr-0.6b-q8_0.gguf", testing::qwen3_asr_model({{"chain", "hi"}}));
  ASSERT_TRUE(models::set_model_dir_path((tmp / "models").string()).ok());
  set_aligner(&testing::fake_aligner());

  testing::write_tone_bursts(tmp / "bursts.wav", {1000, 1000, 1000}, 1.0, 2.5);
  testing::run_tool("ffmpeg",
                    {"-v", "error", "-y", "-i", (tmp / "bursts.wav").string(), "-c:a", "aac", (tmp / "bursts.mp4").string()});
  LocalTranscriptionArgs args;
  args.audio_path = (tmp / "bursts.mp4").string();
  args.model = "qwen3-asr-0.6b-q8_0";
  auto r = transcribe_audio_local([](const std::string&, const json::Json&) {}, args, nullptr);
  set_aligner(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 3u);
  const double starts[] = {2.5, 6.0, 9.5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->segments[i].text, "hi");
    EXPECT_NEAR(r->segments[i].start, starts[i], 0.1) << i;
    EXPECT_NEAR(r->segments[i].end, starts[i] + 1.0, 0.1) << i;
  }
}

}  // namespace
}  // namespace quorle::transcription
