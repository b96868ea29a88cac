// The ONNX route on the tone-coded model: real ONNX Runtime sessions over a real file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alignment/wav2vec2_logits.h"
#include "testing/fixtures.h"
#include "testing/tone_wav2vec2.h"
#include "transcription/audio_load.h"

namespace quorle::alignment {
namespace {

namespace fs = std::filesystem;

// Gives each test its own model folders under a temporary HOME, while the audio and the generated
// model files are shared by the whole suite.
class OnnxLogits : public ::testing::Test {
 protected:
  // Held by pointer so that the folder is deleted in TearDownTestSuite rather than during static
  // destruction.
  static inline testing::TempDir* models = nullptr;
  static inline std::vector<float> tones;

  static void SetUpTestSuite() {
    models = new testing::TempDir;
    testing::write_three_tones_wav(*models / "tones.wav");
    tones = transcription::load_audio_16k(*models / "tones.wav").value();
  }
  static void TearDownTestSuite() {
    delete models;
    models = nullptr;
  }

  // Must stay the first non-static member: the environment overrides and paths below are built
  // from it in declaration order.
  testing::TempDir tmp;
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv first_dir{"QORLE_MODEL_DIR", (tmp / "first").string()};
  fs::path first = tmp.path() / "first";
  // The lookup reaches this folder through HOME, after the one named by QORLE_MODEL_DIR.
  fs::path later = tmp.path() / "Documents" / "quorle" / "models";

  void SetUp() override {
    fs::create_directories(first);
    fs::create_directories(later);
  }
  // Each model is written on first use: python is slow to start.
  void install(const std::string& model, const fs::path& dir) {
    // The file name selects the defect: named_out renames the output, rank1 and int64 set their
    // option, and any other name gives a usable model.
    const fs::path made = *models / model;
    if (!fs::exists(made)) {
      testing::ToneModelOptions o;
      o.output_name = model == "named_out.onnx" ? "out" : "logits";
      o.rank1 = model == "rank1.onnx";
      o.int64 = model == "int64.onnx";
      testing::write_tone_wav2vec2_onnx(made, o);
    }
    // Overwriting is needed because one test swaps broken and good models at the same path.
    fs::copy_file(made, dir / "wav2vec2.onnx", fs::copy_options::overwrite_existing);
  }
};

// On a tie the lowest index wins, and an empty row gives 0.
std::size_t argmax(const std::vector<float>& row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[best]) best = i;
  return best;
}

TEST_F(OnnxLogits, ScoresAreTheModelsOwnFramesPeakingAtEachOnset) {
  install("good.onnx", first);
  ::testing::internal::CaptureStderr();
  auto r = wav2vec2_onnx_logits(tones, 16000);
  // The capture is ended before any ASSERT can return early, since googletest allows just one
  // stderr capture at a time.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->logits.size(), 84u);
  ASSERT_EQ(r->frame_times.size(), 84u);
  for (std::size_t t = 0; t < 84; ++t) {
    ASSERT_EQ(r->logits[t].size(), 5u);
    EXPECT_EQ(r->frame_times[t], static_cast<double>(t) / 50.0);
    // Frames last 1/50 s, so the peaks at frames 10, 35 and 55 lie at 0.2, 0.7 and 1.1 s, with ids
    // 1, 2 and 3. Everywhere else id 0 must win.
    const std::size_t want = t == 10 ? 1 : t == 35 ? 2 : t == 55 ? 3 : 0;
    EXPECT_EQ(argmax(r->logits[t]), want) << "frame " << t;
  }
  EXPECT_EQ(r->logits[0][0], 5.0f) << "raw scores, not normalised";
  // Duration is the time of the last frame, 83/50 = 1.66 s, not the 1.70 s audio length that the
  // log reports.
  EXPECT_DOUBLE_EQ(r->duration, 83 / 50.0);
  // Position 0 requires this to be the very first thing logged; the checks after it accept any
  // position because they surround measured times.
  EXPECT_EQ(err.find("[CTC] 使用 DirectML GPU 进行推理，线程数 4\n"), 0u) << err;
  EXPECT_NE(err.find("[CTC] DirectML GPU session.run elapsed: "), std::string::npos) << err;
  EXPECT_NE(err.find("s, audio: 1.70s, speed: "), std::string::npos) << err;
  EXPECT_NE(err.find("[CTC] 总耗时："), std::string::npos) << err;
}

TEST_F(OnnxLogits, UnusableOutputsFailAndTheNextCallStartsAfresh) {
  // Each broken model is followed by a good one at the same path, so a failed session that
  // lingered between calls would make the second call fail.
  for (const char* broken : {"named_out.onnx", "rank1.onnx", "int64.onnx"}) {
    install(broken, first);
    ::testing::internal::CaptureStderr();
    auto r = wav2vec2_onnx_logits(tones, 16000);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_EQ(r.error(), kOnnxAlignFailed) << broken;
    install("good.onnx", first);
    ::testing::internal::CaptureStderr();
    auto next = wav2vec2_onnx_logits(tones, 16000);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(next.ok()) << broken << ": " << next.error();
  }
  // A file that exists but cannot be parsed must give the same error as a model with an unusable
  // output.
  testing::write_file(first / "wav2vec2.onnx", "not a model");
  ::testing::internal::CaptureStderr();
  auto r = wav2vec2_onnx_logits(tones, 16000);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ok() ? "" : r.error(), kOnnxAlignFailed);
}

// The two folders hold models with opposite outcomes, so success or failure tells which file was
// loaded. Once the first copy is removed, the int64 model in the later folder is reached and the
// call fails.
TEST_F(OnnxLogits, TheFirstFolderHoldingTheModelIsUsed) {
  install("good.onnx", first);
  install("int64.onnx", later);
  ::testing::internal::CaptureStderr();
  auto used_first = wav2vec2_onnx_logits(tones, 16000);
  fs::remove(first / "wav2vec2.onnx");
  auto used_later = wav2vec2_onnx_logits(tones, 16000);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(used_first.ok());
  EXPECT_FALSE(used_later.ok());
}

TEST_F(OnnxLogits, MissingModelComesBeforeMissingSamples) {
  // The folders are listed in search order, and both routes must give this same text.
  const std::string not_found =
      "对齐模型未找到，请先在 quorle 软件中下载模型。已检查目录：" + first.string() + ", " + later.string();
  // Both faults are present here, no model and no samples, so the message shows which is checked
  // first. Only after the install below does the empty input surface as kNoSamples.
  auto none = wav2vec2_onnx_logits({}, 16000);
  EXPECT_EQ(none.ok() ? "" : none.error(), not_found);
  auto gguf_none = wav2vec2_gguf_logits({}, 16000);
  EXPECT_EQ(gguf_none.ok() ? "" : gguf_none.error(), not_found);
  install("good.onnx", first);
  auto empty = wav2vec2_onnx_logits({}, 16000);
  EXPECT_EQ(empty.ok() ? "" : empty.error(), kNoSamples);
}

// Scaling divides by the largest absolute value when that exceeds 1: a peak of 2.0 turns 0.5 into
// 0.25, and -32767 becomes -1. Quieter audio is not amplified, so a peak of 0.8 stays.
TEST(PeakNormalisation, OnlyAudioAboveFullScaleIsScaled) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in, want;
  };
  const Case cases[] = {
      {{0.8f, -0.4f}, {0.8f, -0.4f}},
      {{2.0f, -1.0f, 0.5f}, {1.0f, -0.5f, 0.25f}},
      {{-32767.0f, 16383.5f}, {-1.0f, 0.5f}},
      {{0.1f, nan, 0.2f}, {0.1f, nan, 0.2f}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> got = c.in;
    normalise_peak(got);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN never compares equal to itself, so it needs its own check.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_FLOAT_EQ(got[i], c.want[i]);
      }
    }
  }
  // The NaN comes first on purpose: a running maximum seeded with it would fail every later
  // comparison and miss the 4.0.
  std::vector<float> loud_nan{nan, 4.0f};
  normalise_peak(loud_nan);
  EXPECT_FLOAT_EQ(loud_nan[1], 1.0f);
}

}  // namespace
}  // namespace quorle::alignment
