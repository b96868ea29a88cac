// The whisper VAD on real weights, checked window by window against ONNX Runtime running
// the same ONNX file: real speech padded with silence, digital silence and noise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/sonus_audio.h"
#include "engine/families/whisper_vad/whisper_vad.h"
#include "platform/process.h"
#include "testing/process_temp_dir.h"
#include "testing/silero_ort.h"

namespace {

namespace fs = std::filesystem;

// Samples per probability, 32 ms at 16 kHz. The reference segmentation turns window indexes into
// times with it, so it must match the windows the probabilities were computed on.
constexpr int kWindow = 512;

// ONNX Runtime's probabilities for the same windows, on one thread.
std::vector<float> ort_probs(const std::string& onnx, const std::vector<float>& audio) {
  quorle::testing::SileroOrt ort(onnx, 1);
  std::vector<float> probs = ort.probs(audio);
  if (!ort.error().empty()) ADD_FAILURE() << ort.error();
  return probs;
}

fs::path scratch() { return quorle::testing::process_temp_dir("quorle-silero"); }

// Runs sox with each argument that is exactly "OUT" replaced by a scratch WAV path, then decodes
// that file. A failure is recorded and gives an empty vector, which the test asserts against
// before using the audio.
std::vector<float> sox_clip(const std::string& name, const std::vector<std::string>& args) {
  const fs::path out = scratch() / (name + ".wav");
  std::vector<std::string> a = args;
  for (std::string& s : a) {
    if (s == "OUT") s = out.string();
  }
  // A false result carries a launch error; a finished run that failed has its reason in err.
  auto run = quorle::platform::run_process("sox", a);
  if (!run || !run->success()) {
    ADD_FAILURE() << "sox failed: " << (run ? run->err : run.error());
    return {};
  }
  float* samples = nullptr;
  int32_t count = 0;
  if (sonus_audio_load(out.c_str(), &samples, &count, nullptr) != 0) {
    ADD_FAILURE() << "cannot decode " << out;
    return {};
  }
  // The samples are copied out so the loader's buffer can be released here.
  std::vector<float> v(samples, samples + count);
  sonus_audio_free(samples);
  return v;
}

// The transcription pipeline's settings.
whisper_vad_options pipeline_options() {
  whisper_vad_options o;
  o.threshold = 0.3f;
  o.min_speech_ms = 250;
  o.min_silence_ms = 100;
  o.max_speech_s = 25.0f;
  o.speech_padding_ms = 30;
  o.samples_overlap_s = 0.1f;
  return o;
}

// Pairs an ONNX file with the converted file expected to hold the same network; name labels the
// failures.
struct Model {
  const char* name;
  const char* onnx;
  const char* converted;
};

const Model kModels[] = {
    {"v5", "silero_vad_half.onnx", "silero-v5.bin"},
    {"v6", "silero_vad_16k_op15.onnx", "silero-v6.bin"},
};

const char* kSpeech = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// A sox recipe and the number of speech segments it must yield. The name also becomes the WAV
// file's name, so it must be unique within the list.
struct Clip {
  const char* name;
  std::vector<std::string> sox;
  int expected_segments;
};

const std::vector<Clip>& clips() {
  static const std::vector<Clip> c = {
      {"speech", {kSpeech, "-r", "16000", "-c", "1", "OUT", "pad", "1", "1"}, 1},
      {"silence", {"-n", "-r", "16000", "-c", "1", "-b", "16", "OUT", "trim", "0", "3"}, 0},
      {"noise", {"-n", "-r", "16000", "-c", "1", "-b", "16", "OUT", "synth", "3", "whitenoise", "vol", "0.05"}, 0},
      {"brown-noise", {"-n", "-r", "16000", "-c", "1", "-b", "16", "OUT", "synth", "3", "brownnoise", "vol", "0.2"}, 0},
  };
  return c;
}

// Feeds the same decoded samples to both implementations, then compares at two levels: window
// probabilities first, segments second.
TEST(SileroAgainstOnnxRuntime, SameWindowsSameProbabilitiesSameSegments) {
  for (const Model& m : kModels) {
    const std::string onnx = std::string(QUORLE_SILERO_VAD_DIR) + "/" + m.onnx;
    const std::string bin = std::string(QUORLE_TEST_MODELS) + "/" + m.converted;
    ASSERT_TRUE(fs::exists(onnx)) << onnx << " is missing: run scripts/setup";
    // One context serves all clips of a model, so a result that leaked from one clip into the next
    // would show up as a mismatch.
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(bin.c_str(), whisper_vad_context_options{});
    ASSERT_NE(ctx, nullptr) << bin;
    for (const Clip& clip : clips()) {
      SCOPED_TRACE(std::string(m.name) + " " + clip.name);
      const std::vector<float> audio = sox_clip(clip.name, clip.sox);
      ASSERT_FALSE(audio.empty());
      const std::vector<float> expected = ort_probs(onnx, audio);
      whisper_vad_segments* segs =
          whisper_vad_segments_from_samples(ctx, pipeline_options(), audio.data(), static_cast<int>(audio.size()));
      ASSERT_NE(segs, nullptr);
      const std::vector<float>& probs = whisper_vad_probs(ctx);
      ASSERT_EQ(probs.size(), expected.size());
      float worst = 0.0f;
      // The largest single difference decides, so one bad window cannot hide in an average.
      for (size_t i = 0; i < probs.size(); ++i) worst = std::max(worst, std::fabs(probs[i] - expected[i]));
      EXPECT_LE(worst, 1e-3f);

      // The reference segments come from ONNX Runtime's probabilities through the same
      // segmentation code, so a difference in the segments can be traced to the probabilities.
      whisper_vad_segments* ref = whisper_vad_segments_from_prob_list(
          expected.data(), static_cast<int>(expected.size()), kWindow, pipeline_options());
      EXPECT_EQ(whisper_vad_n_segments(segs), clip.expected_segments);
      // This count is an assertion because the reads of ref below rely on it. The count of segs is
      // only expected, so the loop takes the smaller of the two.
      ASSERT_EQ(whisper_vad_n_segments(ref), clip.expected_segments);
      for (int i = 0; i < std::min(whisper_vad_n_segments(segs), clip.expected_segments); ++i) {
        // centiseconds: within 0.1 s of where ONNX Runtime's probabilities put the speech
        EXPECT_NEAR(whisper_vad_segment_t0(segs, i), whisper_vad_segment_t0(ref, i), 10.0f);
        EXPECT_NEAR(whisper_vad_segment_t1(segs, i), whisper_vad_segment_t1(ref, i), 10.0f);
      }
      // Checks the reference itself against the known layout of the clip. Dividing samples by 160
      // gives centiseconds: a 4 s clip has 64000 samples, so its speech should end near 400 - 100
      // = 300.
      if (clip.expected_segments == 1) {
        // the speech sits between 1 s of silence on each side
        const float end_of_speech = static_cast<float>(audio.size()) / 160.0f - 100.0f;
        EXPECT_NEAR(whisper_vad_segment_t0(ref, 0), 100.0f, 30.0f);
        EXPECT_NEAR(whisper_vad_segment_t1(ref, 0), end_of_speech, 40.0f);
      }
      whisper_vad_segments_free(ref);
      whisper_vad_segments_free(segs);
    }
    whisper_vad_context_free(ctx);
  }
}

}  // namespace
