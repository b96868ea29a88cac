// The whisper VAD on real weights, checked window by window against ONNX Runtime running
// the same ONNX file: real speech padded with silence, digital silence and noise.

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/sonus_audio.h"
#include "engine/whisper_vad/whisper_vad.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// Feeds the same audio to the engine's voice activity detector and to ONNX Runtime, then compares
// them twice: first the probability of each window, then the speech segments cut from those
// probabilities. sox writes a clip as a WAV file, the engine's loader decodes it to floats, and
// both sides read that one vector. The reference probabilities go through the engine's segmenter
// with the same options, so segment edges are compared under equal rules. One engine context per
// model serves the whole list of clips.
constexpr int kWindow = 512;
constexpr int kContext = 64;

// Usable only where a local named api exists and where the return type can be built from {}. The
// message is copied into a std::string before ReleaseStatus, because its text belongs to the
// status object.
#define ORT_OK(expr)                                \
  do {                                              \
    OrtStatus* st_ = (expr);                        \
    if (st_) {                                      \
      std::string msg_ = api->GetErrorMessage(st_); \
      api->ReleaseStatus(st_);                      \
      ADD_FAILURE() << #expr << ": " << msg_;       \
      return {};                                    \
    }                                               \
  } while (0)

// Probabilities of ONNX Runtime over the same windows the engine uses: each window with
// the 64 samples before it (zeros for the first), the last one padded with zeros, the LSTM
// state carried from window to window.
std::vector<float> ort_probs(const std::string& onnx, const std::vector<float>& audio) {
  // GetApi returns null when the linked library is older than the requested API version, so the
  // pointer is checked before its first use.
  const OrtApi* api = OrtGetApiBase()->GetApi(24);
  if (!api) {
    ADD_FAILURE() << "ONNX Runtime does not serve API version 24";
    return {};
  }
  OrtEnv* env = nullptr;
  ORT_OK(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorle-vad-test", &env));
  OrtSessionOptions* so = nullptr;
  ORT_OK(api->CreateSessionOptions(&so));
  ORT_OK(api->SetIntraOpNumThreads(so, 1));
  OrtSession* session = nullptr;
  ORT_OK(api->CreateSession(env, onnx.c_str(), so, &session));
  OrtAllocator* alloc = nullptr;
  ORT_OK(api->GetAllocatorWithDefaultOptions(&alloc));
  size_t n_inputs = 0;
  ORT_OK(api->SessionGetInputCount(session, &n_inputs));
  // Not every export of the network takes the sample rate as an input, and Run rejects a name the
  // model does not know. The input names decide whether two or three inputs are passed.
  bool has_sr = false;
  for (size_t i = 0; i < n_inputs; ++i) {
    char* name = nullptr;
    ORT_OK(api->SessionGetInputName(session, i, alloc, &name));
    has_sr = has_sr || std::string(name) == "sr";
    // The name was allocated with alloc and goes back to it; the comparison above already worked
    // on a copy.
    ORT_OK(api->AllocatorFree(alloc, name));
  }
  OrtMemoryInfo* mem = nullptr;
  ORT_OK(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));

  // A frame is 64 + 512 = 576 floats and the state 2 x 1 x 128 = 256. Both start as zeros, which
  // gives the first window its empty context and the LSTM its initial state.
  std::vector<float> frame(kContext + kWindow, 0.0f), state(2 * 128, 0.0f), probs;
  int64_t sr = 16000;
  const int64_t frame_shape[2] = {1, kContext + kWindow}, state_shape[3] = {2, 1, 128};
  const size_t n = audio.size();
  // Yields one probability per started window: 1300 samples give windows at 0, 512 and 1024, the
  // last with 276 real samples. Empty audio gives an empty result.
  for (size_t begin = 0; begin < n; begin += kWindow) {
    // Has to run before the fill below, which wipes the previous window whose last 64 samples are
    // the context of this one.
    if (begin > 0) std::copy(frame.end() - kContext, frame.end(), frame.begin());
    const size_t len = std::min<size_t>(kWindow, n - begin);
    // Clearing the whole window first leaves zeros behind a short last window; otherwise samples
    // of the previous window would remain there.
    std::fill(frame.begin() + kContext, frame.end(), 0.0f);
    std::copy(audio.begin() + static_cast<long>(begin), audio.begin() + static_cast<long>(begin + len),
              frame.begin() + kContext);
    OrtValue* in[3] = {};
    // The tensor wraps this memory without copying it, so frame and state must stay in place and
    // unchanged until Run returns. The length is in bytes, hence 4 per float.
    ORT_OK(api->CreateTensorWithDataAsOrtValue(mem, frame.data(), frame.size() * 4, frame_shape, 2,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[0]));
    ORT_OK(api->CreateTensorWithDataAsOrtValue(mem, state.data(), state.size() * 4, state_shape, 3,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[1]));
    // A null shape with rank 0 makes this a scalar.
    ORT_OK(api->CreateTensorWithDataAsOrtValue(mem, &sr, sizeof sr, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                               &in[2]));
    // "sr" comes last so that passing a count of 2 drops exactly that input.
    const char* in_names[3] = {"input", "state", "sr"};
    const char* out_names[2] = {"output", "stateN"};
    // Null entries ask the runtime to allocate the outputs, which is why they are released below
    // along with the inputs.
    OrtValue* out[2] = {};
    ORT_OK(api->Run(session, nullptr, in_names, in, has_sr ? 3 : 2, out_names, 2, out));
    float* p = nullptr;
    float* s = nullptr;
    ORT_OK(api->GetTensorMutableData(out[0], reinterpret_cast<void**>(&p)));
    ORT_OK(api->GetTensorMutableData(out[1], reinterpret_cast<void**>(&s)));
    probs.push_back(*p);
    // s points into out[1], so the state is copied out before that value is released.
    std::copy(s, s + state.size(), state.begin());
    for (OrtValue* v : in) api->ReleaseValue(v);
    for (OrtValue* v : out) api->ReleaseValue(v);
  }
  api->ReleaseMemoryInfo(mem);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(so);
  api->ReleaseEnv(env);
  return probs;
}

fs::path scratch() {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's clips.
  fs::path dir = fs::temp_directory_path() / ("quorle-silero-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

std::vector<float> sox_clip(const std::string& name, const std::vector<std::string>& args) {
  const fs::path out = scratch() / (name + ".wav");
  std::vector<std::string> a = args;
  // The output path cannot simply be appended, because sox expects effects such as pad or trim
  // after the output file. The argument equal to "OUT" marks its place.
  for (std::string& s : a) {
    if (s == "OUT") s = out.string();
  }
  auto run = quorle::platform::run_process("sox", a);
  if (!run || !run->success()) {
    // An empty run means the process gave no result and carries its own error; otherwise sox ran
    // and its error output is shown.
    ADD_FAILURE() << "sox failed: " << (run ? run->err : run.error());
    return {};
  }
  float* samples = nullptr;
  int32_t count = 0;
  if (sonus_audio_load(out.c_str(), &samples, &count, nullptr) != 0) {
    ADD_FAILURE() << "cannot decode " << out;
    return {};
  }
  // The loader's buffer is copied into a vector and freed at once, so callers have nothing to
  // release.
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

// One network in two formats: onnx is looked up in QUORLE_SILERO_VAD_DIR for the reference,
// converted in QUORLE_TEST_MODELS for the engine. name only labels failures.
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

// sox holds the full argument list with "OUT" for the output path; expected_segments applies to
// the engine and to the reference alike.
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

TEST(SileroAgainstOnnxRuntime, SameWindowsSameProbabilitiesSameSegments) {
  for (const Model& m : kModels) {
    const std::string onnx = std::string(QUORLE_SILERO_VAD_DIR) + "/" + m.onnx;
    const std::string bin = std::string(QUORLE_TEST_MODELS) + "/" + m.converted;
    ASSERT_TRUE(fs::exists(onnx)) << onnx << " is missing: run scripts/setup";
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(bin.c_str(), whisper_vad_context_options{});
    ASSERT_NE(ctx, nullptr) << bin;
    for (const Clip& clip : clips()) {
      SCOPED_TRACE(std::string(m.name) + " " + clip.name);
      const std::vector<float> audio = sox_clip(clip.name, clip.sox);
      // The helpers report a failure and return an empty vector, so this stops the test before it
      // compares nothing with nothing.
      ASSERT_FALSE(audio.empty());
      const std::vector<float> expected = ort_probs(onnx, audio);
      whisper_vad_segments* segs =
          whisper_vad_segments_from_samples(ctx, pipeline_options(), audio.data(), static_cast<int>(audio.size()));
      ASSERT_NE(segs, nullptr);
      const std::vector<float>& probs = whisper_vad_probs(ctx);
      // Equal length is a precondition of the loop below, which indexes both vectors with one
      // counter.
      ASSERT_EQ(probs.size(), expected.size());
      float worst = 0.0f;
      // Keeps the largest absolute difference, so a bad clip gives one failure with its worst
      // value instead of one per window.
      for (size_t i = 0; i < probs.size(); ++i) worst = std::max(worst, std::fabs(probs[i] - expected[i]));
      EXPECT_LE(worst, 1e-3f);

      whisper_vad_segments* ref = whisper_vad_segments_from_prob_list(
          expected.data(), static_cast<int>(expected.size()), kWindow, pipeline_options());
      EXPECT_EQ(whisper_vad_n_segments(segs), clip.expected_segments);
      // A wrong reference count ends the test here because the checks below index ref by the
      // expected count. The engine's count is only expected, so the loop is bounded by the smaller
      // number.
      ASSERT_EQ(whisper_vad_n_segments(ref), clip.expected_segments);
      for (int i = 0; i < std::min(whisper_vad_n_segments(segs), clip.expected_segments); ++i) {
        // centiseconds: within 0.1 s of where ONNX Runtime's probabilities put the speech
        EXPECT_NEAR(whisper_vad_segment_t0(segs, i), whisper_vad_segment_t0(ref, i), 10.0f);
        EXPECT_NEAR(whisper_vad_segment_t1(segs, i), whisper_vad_segment_t1(ref, i), 10.0f);
      }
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
