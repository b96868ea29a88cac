// The whisper VAD without real weights: segmentation on tables of window probabilities, the
// reduced recording and its time table, and the model file and detection on synthetic models.

#include "engine/families/whisper_vad/whisper_vad.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process_temp_dir.h"
#include "testing/whisper_vad_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;
using Cs = std::vector<std::pair<int64_t, int64_t>>;

// Expands pairs of count and probability into one value per window: {2, 0.1}, {1, 0.9} gives 0.1,
// 0.1, 0.9.
std::vector<float> runs(std::initializer_list<std::pair<int, float>> parts) {
  std::vector<float> p;
  for (auto [n, v] : parts) p.insert(p.end(), static_cast<size_t>(n), v);
  return p;
}

// Segments a probability table with 512-sample windows and returns the start and end pairs in
// centiseconds. It also checks that the count accessor agrees with the data, and frees the
// segments before returning.
Cs segments_of(const std::vector<float>& probs, const whisper_vad_options& o) {
  whisper_vad_segments* s = whisper_vad_segments_from_prob_list(probs.data(), static_cast<int>(probs.size()), 512, o);
  Cs out;
  for (const auto& seg : s->data) out.emplace_back(seg.start, seg.end);
  EXPECT_EQ(whisper_vad_n_segments(s), static_cast<int>(out.size()));
  whisper_vad_segments_free(s);
  return out;
}

TEST(WhisperVadSegments, FromWindowProbabilities) {
  whisper_vad_options base;  // threshold 0.5, 250 ms speech, 100 ms silence, 30 ms padding
  whisper_vad_options wide_pad = base;
  wide_pad.speech_padding_ms = 200;
  whisper_vad_options long_silence = base;
  long_silence.min_silence_ms = 1000;
  // Inherits the 1000 ms silence setting, so the 320 ms pause in the last case cannot end the span
  // by itself and the cut has to come from the length limit.
  whisper_vad_options cut = long_silence;
  cut.max_speech_s = 1.0f;
  struct Case {
    const char* name;
    std::vector<float> probs;
    whisper_vad_options options;
    Cs expected;  // centiseconds
  };
  const float S = 0.9f, Q = 0.1f;
  // A window lasts 3.2 centiseconds, so 20 quiet windows end at 64, and 30 ms of padding moves the
  // start to 61. In the merged case the speech ends after 66 windows, at 211.2, and padding makes
  // that 214. With wide padding the gap from 128 to 150.4 is too small for 20 on each side, so
  // both spans stop at its middle, 139. The short case has 6 windows, 192 ms, below the 250 ms
  // minimum.
  const std::vector<Case> cases = {
      {"nothing reaches the threshold", runs({{100, 0.49f}}), base, {}},
      {"spans 6 windows apart merge", runs({{20, Q}, {20, S}, {6, Q}, {20, S}, {20, Q}}), base, {{61, 214}}},
      {"spans 7 windows apart stay two",
       runs({{20, Q}, {20, S}, {7, Q}, {20, S}, {20, Q}}),
       base,
       {{61, 131}, {147, 217}}},
      {"wide padding meets in the middle of the gap",
       runs({{20, Q}, {20, S}, {7, Q}, {20, S}, {20, Q}}),
       wide_pad,
       {{44, 139}, {139, 234}}},
      {"speech to the end stops at the audio length", runs({{20, Q}, {30, S}}), base, {{61, 160}}},
      {"too short to keep", runs({{20, Q}, {6, S}, {20, Q}}), base, {}},
      {"middling probabilities keep a span open",
       runs({{20, Q}, {20, S}, {10, 0.4f}, {20, S}, {20, Q}}),
       base,
       {{61, 227}}},
      {"a long span without a limit stays whole", runs({{10, S}, {10, Q}, {21, S}, {40, Q}}), long_silence, {{0, 134}}},
      {"the limit cuts at the last long silence",
       runs({{10, S}, {10, Q}, {21, S}, {40, Q}}),
       cut,
       {{0, 35}, {61, 134}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments_of(c.probs, c.options), c.expected);
  }
}

// Checks the cut audio and the time table together, since the table is only right if it describes
// the audio actually written.
TEST(WhisperVadReduce, KeepsSpeechJoinedBySilenceAndMapsTimesBack) {
  std::vector<float> samples(160000);
  // Each sample holds its own index, so a value in the output tells which source position it came
  // from.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // Centiseconds: 100 to 200 covers source samples 16000 to 31999, and the overlap extends the
  // copy to 33599.
  whisper_vad_segments segs{{{100, 200}, {300, 400}, {500, 600}}};
  std::vector<float> out;
  std::vector<whisper_vad_time_point> table;
  ASSERT_TRUE(whisper_vad_reduce(segs, 0.1f, samples.data(), 160000, out, table));

  // 1.0 s + 0.1 s overlap each for the first two, 1.0 s for the last, two silences of 0.1 s
  ASSERT_EQ(out.size(), 17600u + 1600 + 17600 + 1600 + 16000);
  EXPECT_EQ(out[0], 16000.0f);
  EXPECT_EQ(out[17599], 33599.0f);
  EXPECT_EQ(out[17600], 0.0f);
  EXPECT_EQ(out[19199], 0.0f);
  EXPECT_EQ(out[19200], 48000.0f);
  EXPECT_EQ(out.back(), 95999.0f);
  // 10 points, of which two share a processed time with another
  const std::vector<whisper_vad_time_point> expected = {{0, 100},   {100, 200}, {110, 200}, {120, 300},
                                                        {220, 400}, {230, 400}, {240, 500}, {340, 600}};
  EXPECT_EQ(table, expected);

  struct Case {
    int64_t processed, source;
  };
  // Covers times before the first point and after the last, which take the nearest end, exact
  // points, and interpolation between points. 115 lies halfway from 110 to 120, so it maps halfway
  // from 200 to 300. 105 falls on a flat stretch where both neighbours map to 200.
  for (const Case c : {Case{-5, 100}, Case{0, 100}, Case{50, 150}, Case{100, 200}, Case{105, 200}, Case{115, 250},
                       Case{120, 300}, Case{340, 600}, Case{400, 600}}) {
    EXPECT_EQ(whisper_vad_map_time(table, c.processed), c.source) << c.processed;
  }
  // With an empty table a time comes back unchanged.
  EXPECT_EQ(whisper_vad_map_time({}, 1234), 1234);
}

// Having no speech counts as success. Both outputs start with stale content to prove that they are
// emptied.
TEST(WhisperVadReduce, NoSegmentsGiveNoAudio) {
  std::vector<float> samples(16000, 1.0f), out = {1.0f};
  std::vector<whisper_vad_time_point> table = {{1, 1}};
  ASSERT_TRUE(whisper_vad_reduce(whisper_vad_segments{}, 0.1f, samples.data(), 16000, out, table));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(table.empty());
}

// Shared helpers that write a synthetic model to disk, load it while capturing the log, and make
// repeatable audio.
class WhisperVadModel : public ::testing::Test {
 protected:
  // Writing the same name again replaces the file, so a model must be opened before the next one
  // is written under that name.
  static fs::path write(const std::string& name, const qt::VadModelFile& m) {
    const fs::path dir = quorle::testing::process_temp_dir("quorle-whisper-vad");
    const fs::path path = dir / (name + ".bin");
    EXPECT_TRUE(qt::write_whisper_vad_model(path.string(), m).ok());
    return path;
  }
  // Captures stderr during loading and hands it over if log is given. GoogleTest allows one stderr
  // capture at a time, so do not call this inside another. A context that is returned belongs to
  // the caller.
  static whisper_vad_context* open(const fs::path& path, std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_context_options{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (log) *log = err;
    return ctx;
  }
  // A linear congruential generator with a fixed seed, so two calls with the same length give
  // identical audio. Dropping the low 8 bits leaves 24, which a float holds exactly, and the
  // result lies in [-0.5, 0.5).
  static std::vector<float> noise(int n) {
    std::vector<float> a(static_cast<size_t>(n));
    uint32_t x = 12345;
    for (float& v : a) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    }
    return a;
  }
};

// Each case makes one change to a fresh valid model, then expects a null context and a specific
// message in the log.
TEST_F(WhisperVadModel, RefusesBrokenFiles) {
  auto edit = [](auto change) {
    qt::VadModelFile m = qt::whisper_vad_model();
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    qt::VadModelFile model;
    const char* message;
  };
  // The cases separate checks that could mask each other. The swapped shape {512, 128} keeps the
  // element count of {128, 512}, so only a shape comparison can catch it. Three extents of 2^30
  // multiply to 2^90, which does not fit in 64 bits. With F16 the count and shape are right, but
  // 65536 elements take 131072 bytes instead of 262144.
  const std::vector<Case> cases = {
      {"GGUF magic", edit([](auto& m) { m.magic = 0x46554747; }), "invalid model data (bad magic)"},
      {"ggml magic", edit([](auto& m) { m.magic = 0x6c6d6767; }), "invalid model data (bad magic)"},
      {"unknown tensor", edit([](auto& m) { m.tensors[3].name = "_model.encoder.9.weight"; }),
       "unknown tensor '_model.encoder.9.weight' in model file"},
      {"five dimensions", edit([](auto& m) { m.tensors[0].n_dims_override = 5; }), "tensor has invalid n_dims = 5"},
      {"wrong element count", edit([](auto& m) {
         m.tensors[2].extents = {64};
         m.tensors[2].values.resize(64);
       }),
       "tensor '_model.encoder.0.reparam_conv.bias' has wrong size in model file"},
      {"shape whose element count overflows", edit([](auto& m) {
         m.tensors[2].extents = {1 << 30, 1 << 30, 1 << 30};
       }),
       "tensor '_model.encoder.0.reparam_conv.bias' has wrong size in model file"},
      {"wrong shape", edit([](auto& m) {
         m.tensors[9].extents = {512, 128};
       }),
       "tensor '_model.decoder.rnn.weight_ih' has wrong shape in model file: got [512, 128, 1], expected [128, 512, "
       "1]"},
      {"wrong byte size", edit([](auto& m) { m.tensors[9].type = GGML_TYPE_F16; }),
       "tensor '_model.decoder.rnn.weight_ih' has wrong size in model file: got 131072, expected 262144"},
      {"one tensor missing", edit([](auto& m) { m.tensors.pop_back(); }),
       "ERROR not all tensors loaded from model file - expected 15, got 14"},
      {"another window length", edit([](auto& m) { m.n_window = 256; }), "unsupported model layout"},
      {"three encoder layers", edit([](auto& m) { m.layers.pop_back(); }), "unsupported model layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    whisper_vad_context* ctx = open(write("broken", c.model), &log);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    whisper_vad_context_free(ctx);
  }
  // a file cut inside its header
  const fs::path cut = write("cut", qt::whisper_vad_model());
  // Leaves the first 30 bytes, so reading has to stop partway.
  fs::resize_file(cut, 30);
  std::string log;
  EXPECT_EQ(open(cut, &log), nullptr);
  EXPECT_NE(log.find("unexpected end of model file"), std::string::npos) << log;
  EXPECT_EQ(open("/nonexistent/silero.bin", &log), nullptr);
  EXPECT_NE(log.find("whisper_vad_init_from_file_with_params: failed to open VAD model '/nonexistent/silero.bin'"),
            std::string::npos);
}

// A file without tensors is accepted with a warning, which differs from a file lacking one tensor,
// refused in the test above.
TEST_F(WhisperVadModel, HeaderOnlyFileRunsOnZeroWeights) {
  qt::VadModelFile m = qt::whisper_vad_model();
  m.tensors.clear();
  std::string log;
  whisper_vad_context* ctx = open(write("empty", m), &log);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(log.find("WARN no tensors loaded from model file - assuming empty model for testing"), std::string::npos);
  // One sample more than a window: the second chunk holds a single sample, yet it still produces a
  // probability.
  const std::vector<float> audio = noise(513);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(whisper_vad_detect_speech(ctx, audio.data(), 513));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("whisper_vad_detect_speech: chunk_len: 1 < n_window: 512\n"), std::string::npos) << err;
  // every weight is zero, so each window's probability is sigmoid(0)
  EXPECT_EQ(whisper_vad_probs(ctx), (std::vector<float>{0.5f, 0.5f}));
  // Zero samples succeed too, and must clear the two probabilities left by the previous run.
  ASSERT_TRUE(whisper_vad_detect_speech(ctx, audio.data(), 0));
  EXPECT_TRUE(whisper_vad_probs(ctx).empty());
  whisper_vad_context_free(ctx);
}

// Runs the same audio twice on one context. State carried over from the first run would change the
// second, so the results must be exactly equal.
TEST_F(WhisperVadModel, DetectionsStartFromAClearedState) {
  whisper_vad_context* ctx = open(write("random", qt::whisper_vad_model(7)));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = noise(512 * 20);
  ASSERT_TRUE(whisper_vad_detect_speech(ctx, audio.data(), static_cast<int>(audio.size())));
  const std::vector<float> first = whisper_vad_probs(ctx);
  ASSERT_EQ(first.size(), 20u);
  ASSERT_TRUE(whisper_vad_detect_speech(ctx, audio.data(), static_cast<int>(audio.size())));
  EXPECT_EQ(whisper_vad_probs(ctx), first);
  whisper_vad_context_free(ctx);
}

TEST_F(WhisperVadModel, AFailedComputationMidwayIsReported) {
  whisper_vad_context* ctx = open(write("random", qt::whisper_vad_model(7)));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = noise(512 * 10);
  // The backend asks the abort check once per graph node; a true answer fails the computation.
  struct Abort {
    long calls = 0;
    long fail_after = -1;
  } abort;
  // Has no captures, so it converts to a plain function pointer and gets its counter through data.
  // It counts the call before comparing, so fail_after = n lets n calls pass and fails the next
  // one.
  auto check = [](void* data) {
    auto* a = static_cast<Abort*>(data);
    return ++a->calls, a->fail_after >= 0 && a->calls > a->fail_after;
  };
  whisper_vad_testing::set_abort_callback(ctx, check, &abort);
  ASSERT_TRUE(whisper_vad_detect_speech(ctx, audio.data(), static_cast<int>(audio.size())));
  const std::vector<float> healthy = whisper_vad_probs(ctx);
  ASSERT_EQ(healthy.size(), 10u);
  // The windows must need equally many calls, or per_window would not mark a window boundary.
  ASSERT_EQ(abort.calls % 10, 0);
  const long per_window = abort.calls / 10;

  // Resetting the counter matters as much as the limit, because the healthy run has already
  // advanced it. After three windows' worth of calls, the first call of the fourth answers true.
  abort = {0, 3 * per_window};  // the fourth window fails
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(whisper_vad_detect_speech(ctx, audio.data(), static_cast<int>(audio.size())));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("whisper_vad_detect_speech: failed to compute VAD graph\n"), std::string::npos) << err;
  // only the windows that were computed are left, none stale
  EXPECT_EQ(whisper_vad_probs(ctx), std::vector<float>(healthy.begin(), healthy.begin() + 3));

  // The same failure again, now through the function that builds segments, which must return null
  // instead of segments from partial probabilities.
  abort = {0, 3 * per_window};
  ::testing::internal::CaptureStderr();
  whisper_vad_segments* segs =
      whisper_vad_segments_from_samples(ctx, whisper_vad_options{}, audio.data(), static_cast<int>(audio.size()));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(segs, nullptr);
  EXPECT_NE(err.find("whisper_vad_segments_from_samples: failed to detect speech\n"), std::string::npos) << err;

  // The counter is still past its limit, so the callback has to go before the next run. That run
  // must match the healthy one, which shows that an aborted detection leaves nothing behind.
  whisper_vad_testing::set_abort_callback(ctx, nullptr, nullptr);
  ASSERT_TRUE(whisper_vad_detect_speech(ctx, audio.data(), static_cast<int>(audio.size())));
  EXPECT_EQ(whisper_vad_probs(ctx), healthy);
  whisper_vad_context_free(ctx);
}

// Tries a null path and a path that does not exist. The output starts with one sample to show that
// failure empties it, and mapping_active must stay false so that result times are not mapped.
TEST_F(WhisperVadModel, PassWithoutAModelFails) {
  whisper_vad_state state;
  std::vector<float> out = {1.0f};
  const std::vector<float> audio = noise(16000);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(whisper_vad_pass(state, nullptr, whisper_vad_options{}, audio.data(), 16000, out));
  EXPECT_FALSE(whisper_vad_pass(state, "/nonexistent/silero.bin", whisper_vad_options{}, audio.data(), 16000, out));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("whisper_vad: failed to initialize VAD context\n"), std::string::npos);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(state.mapping_active);
}

}  // namespace
