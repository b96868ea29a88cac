// A Japanese local transcription through the real engine on parakeet: a synthetic FireRedVAD
// cuts three tone bursts out of an MP4, the hand-set TDT model (found by its name in the
// model folder) gives four words of its favoured piece for each, and their own times stand
// without forced alignment (no aligner is set, so one would fail the run).
#include <gtest/gtest.h>

#include <algorithm>

#include "models/folders.h"
#include "testing/fake_engine.h"
#include "testing/firered_vad_model.h"
#include "testing/fixtures.h"
#include "testing/parakeet_model.h"
#include "transcription/local_flow.h"

namespace quorle::transcription {
namespace {
namespace fs = std::filesystem;

TEST(ParakeetPipeline, JapaneseBurstsKeepTheirOwnWordTimes) {
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv vad{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "firered-vad.gguf").string()};
  auto vad_model = testing::firered_vad_model({});
  ASSERT_TRUE(vad_model.ok()) << vad_model.error();
  ASSERT_TRUE(testing::write_gguf((tmp / "firered-vad.gguf").string(), *vad_model).ok());
  fs::create_directories(tmp / "models");
  // "こ" every fourth encoder frame
  auto asr = testing::parakeet_model({{"favour", "4"}});
  ASSERT_TRUE(asr.ok()) << asr.error();
  ASSERT_TRUE(testing::write_gguf((tmp / "models" / "nvidia-parakeet-tdt-0.6b-ja.gguf").string(), *asr).ok());
  ASSERT_TRUE(models::set_model_dir_path((tmp / "models").string()).ok());

  testing::write_tone_bursts(tmp / "bursts.wav", {1000, 1000, 1000}, 1.0, 2.5);
  testing::run_tool("ffmpeg", {"-v", "error", "-y", "-i", (tmp / "bursts.wav").string(), "-c:a", "aac",
                               (tmp / "bursts.mp4").string()});
  LocalTranscriptionArgs args;
  args.audio_path = (tmp / "bursts.mp4").string();
  args.model = "parakeet-tdt-0.6b-ja";
  args.lang = "ja";
  std::vector<std::string> logs;
  auto r = transcribe_audio_local(
      [&](const std::string& event, const json::Json& payload) {
        if (event == "transcription-log") logs.push_back(payload["message"].get<std::string>());
      },
      args, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 3u);
  const double starts[] = {2.5, 6.0, 9.5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(r->segments[i].text.find("\xE3\x81\x93"), std::string::npos) << r->segments[i].text;
    EXPECT_NEAR(r->segments[i].start, starts[i], 0.2) << i;
    EXPECT_NEAR(r->segments[i].end, starts[i] + 1.0, 0.2) << i;
  }
  auto logged = [&](const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); };
  EXPECT_TRUE(logged("日语模型使用原生词级时间戳，跳过 CTC 对齐"));
  EXPECT_TRUE(logged("parakeet VAD 漏句检查完成，未发现漏句"));
}

}  // namespace
}  // namespace quorle::transcription
