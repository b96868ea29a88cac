// FireRedVAD: the span state machine on tables of frame probabilities, the memory layer on a
// hand-computed case, and whole detections with a hand-set energy detector.

#include "engine/families/firered_vad/firered_vad.h"

#include <gguf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sonus.h"
#include "testing/firered_vad_model.h"
#include "testing/process_temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;
using Spans = std::vector<std::pair<float, float>>;

// Frame probabilities from runs: {count, probability}.
std::vector<float> runs(std::initializer_list<std::pair<int, float>> parts) {
  // Runs are laid end to end, so a frame's index is the sum of the counts before it and its time
  // is that index x 0.01 s: in {10, 0.1}, {20, 0.9} speech starts at frame 10, or 0.10 s.
  std::vector<float> p;
  for (auto [n, v] : parts) p.insert(p.end(), static_cast<size_t>(n), v);
  return p;
}

// The expected times are frame indices x 0.01. With 30 loud, 19 quiet, 30 loud and 25 quiet
// frames, the gap of 19 is one short of 20, so the span runs on to frame 79, the first of the
// closing quiet run, and ends at 0.79 s. One more quiet frame in the gap splits it into two spans.
TEST(FireRedVadSpans, DurationStateMachine) {
  // NaN compares false with every number, so how the threshold test is written decides which side
  // it falls on. Its row pins that to silence: taken as speech, the 10 + 1 + 15 = 26 frames would
  // be long enough to open a span.
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> probs;
    Spans expected;
  };
  // threshold 0.4, minimum speech and silence 0.2 s (20 frames)
  const std::vector<Case> cases = {
      {"19 speech frames never open a span", runs({{10, 0.1f}, {19, 0.9f}}), {}},
      {"the 20th opens one from the first of the run", runs({{10, 0.1f}, {20, 0.9f}}), {{0.10f, 0.30f}}},
      {"exactly at the threshold is speech", runs({{5, 0.1f}, {25, 0.4f}}), {{0.05f, 0.30f}}},
      {"a dip before opening restarts the count", runs({{10, 0.9f}, {1, 0.1f}, {15, 0.9f}, {30, 0.1f}}), {}},
      {"NaN counts as silence", runs({{10, 0.9f}, {1, nan}, {15, 0.9f}, {30, 0.1f}}), {}},
      {"19 silent frames inside a span do not end it",
       runs({{30, 0.9f}, {19, 0.1f}, {30, 0.9f}, {25, 0.1f}}),
       {{0.0f, 0.79f}}},
      {"20 silent frames end it at the first of them",
       runs({{30, 0.9f}, {20, 0.1f}, {30, 0.9f}, {25, 0.1f}}),
       {{0.0f, 0.30f}, {0.50f, 0.80f}}},
      {"speech to the last frame ends at T x 0.01 s", runs({{40, 0.1f}, {25, 0.9f}}), {{0.40f, 0.65f}}},
      {"no frames", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row passes an empty vector, whose data() may be null, with a count of 0, so the
    // pointer may not be read in that case.
    const Spans got = firered_vad::spans(c.probs.data(), static_cast<int>(c.probs.size()), 0.4f, 0.2f, 0.2f);
    // A fatal check, because the loop below indexes the expected spans by the size of the result.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.expected[i].first, 1e-5f);
      EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-5f);
    }
  }
}

TEST(FireRedVadMemory, LookBackIncludesTheCurrentFrameLookAheadStartsAfterIt) {
  // x = 1..5, look-back taps (10, 100) with stride 2: 10·x[t-2] + 100·x[t];
  // look-ahead taps (1000, 10000) with stride 1: 1000·x[t+1] + 10000·x[t+2].
  const std::vector<float> x = {1, 2, 3, 4, 5};
  std::vector<float> out(5);
  // The input is one value wide, so each output is a single sum that can be worked out by hand.
  // Taps are given oldest first: 10 belongs to the frame two back, 100 to the current one.
  firered_vad::fsmn_memory(x.data(), 5, 1, {10, 100}, 2, 2, {1000, 10000}, 2, 1, out.data());
  // Powers of ten keep each tap's share in its own digit. Frame 2 gives 3 + 10·1 + 100·3 + 1000·4
  // + 10000·5 = 54313. Frames outside the input count as zero: frame 0 has no look-back beyond
  // itself (1 + 100 + 2000 + 30000), and frame 4 has no look-ahead (5 + 30 + 500).
  EXPECT_EQ(out, (std::vector<float>{32101, 43202, 54313, 5424, 535}));
}

// The fixture keeps no state: both helpers are static, and each test loads and frees its own
// models from files it writes to a directory shared by the process.
class FireRedVadModel : public ::testing::Test {
 protected:
  static fs::path write(const std::string& name, const qt::GgufParams& params) {
    const fs::path dir = quorle::testing::process_temp_dir("quorle-firered");
    const fs::path path = dir / (name + ".gguf");
    auto model = qt::firered_vad_model(params);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return a path.
    EXPECT_TRUE(model.ok()) << model.error();
    auto ok = qt::write_gguf(path.string(), *model);
    EXPECT_TRUE(ok.ok()) << ok.error();
    return path;
  }

  // 1 s silence, 2 s of a 1 kHz tone, 1 s silence.
  static std::vector<float> tone_clip() {
    // At 16 kHz, 64000 samples are 4 s. The tone fills samples 16000 to 47999, at 16 samples a
    // cycle, so its edges lie at 1 s and 3 s, which is what the detection test expects.
    std::vector<float> a(64000, 0.0f);
    for (int i = 16000; i < 48000; ++i)
      a[static_cast<size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * i / 16000.0f);
    return a;
  }
};

TEST_F(FireRedVadModel, EnergyDetectorFindsTheTone) {
  sonus_firered_vad* model = sonus_firered_vad_load(write("energy", {}).c_str());
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio = tone_clip();
  float* spans = nullptr;
  int32_t count = -1;
  ASSERT_EQ(sonus_firered_vad_detect(model, audio.data(), static_cast<int32_t>(audio.size()), &spans, &count, 0.4f,
                                     0.2f, 0.2f),
            0);
  ASSERT_EQ(count, 1);
  // A 25 ms window that starts before the tone already holds part of it, so an edge can move by a
  // few frames; 0.05 s allows five.
  EXPECT_NEAR(spans[0], 1.0f, 0.05f);
  EXPECT_NEAR(spans[1], 3.0f, 0.05f);
  std::free(spans);

  const std::vector<float> silence(64000, 0.0f);
  // A junk non-null value, so that the null check below proves the call itself wrote null for an
  // empty result.
  spans = reinterpret_cast<float*>(1);
  ASSERT_EQ(sonus_firered_vad_detect(model, silence.data(), 64000, &spans, &count, 0.4f, 0.2f, 0.2f), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(spans, nullptr);
  sonus_firered_vad_free(model);
}

TEST_F(FireRedVadModel, AbsentBiasesAndNormalisationActAsNeutral) {
  // Same weights; one file carries zero biases and a 0/1 normalisation, the other neither.
  sonus_firered_vad* full = sonus_firered_vad_load(write("full", {{"level", "0"}}).c_str());
  sonus_firered_vad* bare = sonus_firered_vad_load(write("bare", {{"biases", "0"}, {"cmvn", "0"}}).c_str());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(bare, nullptr);
  // These three checks make sure the two files really differ in what they carry; otherwise the
  // comparison below would pass without testing anything.
  EXPECT_FALSE(full->fc1_bias.empty());
  EXPECT_TRUE(bare->fc1_bias.empty());
  EXPECT_TRUE(bare->cmvn_mean.empty());
  const std::vector<float> audio = tone_clip();
  // Two copies of the features are needed because probabilities() normalises its argument in
  // place, and each model must start from the same input.
  std::vector<float> f1 = firered_vad::fbank(audio.data(), 64000), f2 = f1;
  const int frames = firered_vad::frame_count(64000);
  // Compared exactly, with no tolerance: adding a zero bias, or shifting by 0 and scaling by 1,
  // leaves a float's value unchanged.
  EXPECT_EQ(firered_vad::probabilities(*full, f1, frames), firered_vad::probabilities(*bare, f2, frames));
  sonus_firered_vad_free(full);
  sonus_firered_vad_free(bare);
}

TEST_F(FireRedVadModel, ShortOrMissingInput) {
  sonus_firered_vad* model = sonus_firered_vad_load(write("energy", {}).c_str());
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio(400, 0.25f);
  struct Case {
    int n;
    int frames;
    int rc;
  };
  // The counts fit 1 + (n - 400) / 160 in C++ division, which truncates toward zero: 241 samples
  // give 1 + (-159 / 160) = 1, and 240 give 1 + (-1) = 0. For no samples the formula's -1 shows as
  // 0. A clip with no frame is a failure, not an empty result.
  for (const Case c : {Case{400, 1, 0}, Case{399, 1, 0}, Case{241, 1, 0}, Case{240, 0, -1}, Case{0, 0, -1}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(firered_vad::frame_count(c.n), c.frames);
    float* spans = nullptr;
    // One frame is far too short for a 0.2 s span, so no row can produce a count of 7 itself:
    // finding it afterwards means the output was left alone.
    int32_t count = 7;
    EXPECT_EQ(sonus_firered_vad_detect(model, audio.data(), c.n, &spans, &count, 0.4f, 0.2f, 0.2f), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(count, 7);  // nothing written on failure
    }
    // Runs for failed rows too, where the pointer is still null, which free() accepts.
    std::free(spans);
  }
  float* spans = nullptr;
  int32_t count = 0;
  EXPECT_EQ(sonus_firered_vad_detect(nullptr, audio.data(), 400, &spans, &count, 0.4f, 0.2f, 0.2f), -1);
  EXPECT_EQ(sonus_firered_vad_detect(model, nullptr, 400, &spans, &count, 0.4f, 0.2f, 0.2f), -1);
  std::vector<float> inf = audio;
  // The bad value sits on the very last sample, so it is found only if the whole input is scanned.
  // The message gives its zero-based index.
  inf[399] = INFINITY;
  EXPECT_EQ(sonus_firered_vad_detect(model, inf.data(), 400, &spans, &count, 0.4f, 0.2f, 0.2f), -1);
  EXPECT_STREQ(sonus_last_error(), "firered_vad: the samples are not all finite: sample 399 is infinite");
  sonus_firered_vad_free(model);
}

TEST_F(FireRedVadModel, DebugSwitchPrintsTwoLinesPerCall) {
  sonus_firered_vad* model = sonus_firered_vad_load(write("energy", {}).c_str());
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio = tone_clip();
  struct Case {
    const char* value;  // null: unset
    int lines;
  };
  // The model is loaded once before the loop, so the switch has to be read at each call for these
  // rows to pass. "00" is off and "yes" is on, which rules out both a plain comparison with "0"
  // and parsing the value as a number.
  for (const Case c : {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"00", 0}, Case{"1", 2}, Case{"yes", 2}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("SONUS_FIRERED_VAD_DEBUG", c.value, 1);
    } else {
      unsetenv("SONUS_FIRERED_VAD_DEBUG");
    }
    float* spans = nullptr;
    int32_t count = 0;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(sonus_firered_vad_detect(model, audio.data(), 64000, &spans, &count, 0.4f, 0.2f, 0.2f), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::free(spans);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.lines) << err;
    if (c.lines) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The frame
      // count is 1 + (64000 - 400) / 160 = 398.
      EXPECT_EQ(err.rfind("firered_vad: 398 frames, max_prob=1.0000", 0), 0u) << err;
    }
  }
  // The environment belongs to the whole process, so a value left set would make later tests print
  // as well.
  unsetenv("SONUS_FIRERED_VAD_DEBUG");
  sonus_firered_vad_free(model);
}

TEST_F(FireRedVadModel, RefusesFilesItCannotRun) {
  auto without = [](const char* tensor) {
    auto m = qt::firered_vad_model({});
    auto& ts = m->tensors;
    ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const qt::GgufTensor& t) { return t.name == tensor; }), ts.end());
    return *m;
  };
  // Changes the value of a key the default model already has. A name that matches nothing leaves
  // the model intact, and its row would then fail because the file loads.
  auto with_key = [](const char* key, uint32_t v) {
    auto m = qt::firered_vad_model({});
    for (auto& k : m->keys) {
      if (k.name == key) k.value = v;
    }
    return *m;
  };
  auto half = [] {
    auto m = qt::firered_vad_model({});
    for (auto& t : m->tensors) {
      if (t.name == "dfsmn.dnns.0.weight") t.type = GGML_TYPE_F16;
    }
    return *m;
  };
  // A file without any normalisation is accepted, as the bare model above shows; what is refused
  // here is half of the pair.
  auto std_missing = without("cmvn.std");
  struct Case {
    const char* name;
    qt::GgufModel model;
  };
  const std::vector<Case> cases = {
      {"no input layer", without("dfsmn.fc1.0.weight")},
      {"no block memory filter", without("dfsmn.fsmns.0.fsmn.lookahead_filter.weight")},
      {"mean without deviation", std_missing},
      {"feature width 40", with_key("firered_vad.idim", 40)},
      {"R = 0", with_key("firered_vad.R", 0)},
      {"widths disagree with the weights", with_key("firered_vad.H", 3)},
      {"half-precision weight", half()},
  };
  const fs::path dir = quorle::testing::process_temp_dir("quorle-firered");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "broken.gguf";
    ASSERT_TRUE(qt::write_gguf(path.string(), c.model).ok());
    ::testing::internal::CaptureStderr();
    sonus_firered_vad* model = sonus_firered_vad_load(path.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(model, nullptr);
    EXPECT_NE(err.find("firered_vad: "), std::string::npos) << err;
    // Receives null when the row passes, and releases the model if a broken file was accepted
    // after all.
    sonus_firered_vad_free(model);
  }
  EXPECT_EQ(sonus_firered_vad_load((dir / "absent.gguf").c_str()), nullptr);
}

TEST_F(FireRedVadModel, BlockwiseDetectionMatchesOnePassOverEverything) {
  // 100 s (near 10,000 frames, three blocks) of a tone that comes and goes over noise. Odd
  // widths leave panel tails; long strides make each block need many frames on both sides.
  std::vector<float> audio(1600000);
  uint32_t seed = 7;
  for (size_t i = 0; i < audio.size(); ++i) {
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same noise on every run.
    seed = seed * 1664525u + 1013904223u;
    // The shift keeps 24 bits, which a float holds exactly. Dividing by 2^24 and subtracting 0.5
    // gives -0.5 up to 0.5, and the last factor brings it within 0.01 of zero.
    const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
    // The tone is on for the first two seconds of every five, which makes 20 bursts in 100 s.
    const bool on = (i / 16000) % 5 < 2;
    audio[i] = noise + (on ? 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f) : 0.0f);
  }
  const int n = static_cast<int>(audio.size());
  struct Case {
    const char* name;
    qt::GgufParams params;
  };
  // By the tap rule of fsmn_memory(), the long strides reach (5 - 1) x 30 = 120 frames back and 4
  // x 25 = 100 ahead in a single memory layer, and stacked layers add to that reach.
  const std::vector<Case> cases = {
      {"full size", {{"kind", "random"}, {"seed", "3"}}},
      {"odd widths, long strides",
       {{"kind", "random"},
        {"R", "3"},
        {"H", "37"},
        {"P", "21"},
        {"N1", "5"},
        {"N2", "4"},
        {"S1", "30"},
        {"S2", "25"},
        {"seed", "4"}}},
      {"one tap each way",
       {{"kind", "random"}, {"R", "2"}, {"H", "16"}, {"P", "16"}, {"N1", "1"}, {"N2", "1"}, {"seed", "5"}}},
      {"energy detector", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first letter goes into the file name, so the two rows that begin with "o" share a
    // path. The second rewrites it after the first one's model has been freed.
    sonus_firered_vad* model = sonus_firered_vad_load(write(std::string("blocks-") + c.name[0], c.params).c_str());
    ASSERT_NE(model, nullptr);
    const int frames = firered_vad::frame_count(n);
    std::vector<float> feats = firered_vad::fbank(audio.data(), n);
    // The plain pass has to come first: probabilities() normalises feats in place, so in the other
    // order it would be given features that had already been normalised.
    const std::vector<float> want = qt::firered_vad_plain_probabilities(*model, feats, frames);
    const std::vector<float> got = firered_vad::probabilities(*model, feats, frames);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-5f);

    float* spans = nullptr;
    int32_t count = 0;
    ASSERT_EQ(sonus_firered_vad_detect(model, audio.data(), n, &spans, &count, 0.5f, 0.2f, 0.2f), 0);
    // Ties the C call to the three steps taken by hand here, features, probabilities and spans,
    // and so the times below are compared exactly.
    const Spans expected = firered_vad::spans(got.data(), frames, 0.5f, 0.2f, 0.2f);
    ASSERT_EQ(static_cast<size_t>(count), expected.size());
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(spans[2 * i], expected[static_cast<size_t>(i)].first);
      EXPECT_EQ(spans[2 * i + 1], expected[static_cast<size_t>(i)].second);
    }
    std::free(spans);
    sonus_firered_vad_free(model);
  }
}

// The reason of a refusal, without the loader's closing line that only says it refused.
std::string reason_of(const std::string& errors) {
  std::string out, line;
  std::stringstream in(errors);
  // The error text is cut at each ';' and the closing piece is dropped whole. What remains is
  // joined without separators, as the caller mainly asks whether anything is left.
  while (std::getline(in, line, ';')) {
    if (line.find("for metadata read") == std::string::npos) out += line;
  }
  return out;
}

// Every file cut inside its header, and every flip of a header bit: a refusal says why.
TEST_F(FireRedVadModel, EveryDamagedFileThatIsRefusedSaysWhy) {
  const fs::path intact = write("intact", {});
  std::ifstream in(intact, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first field tells gguf to leave tensor data unallocated, and the null context asks for no
  // tensor objects: only the header is wanted here, to learn where the data starts.
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(intact.c_str(), ip);
  ASSERT_NE(g, nullptr);
  const size_t header = gguf_get_data_offset(g);
  gguf_free(g);
  const fs::path damaged = intact.parent_path() / "damaged.gguf";
  size_t refused = 0;
  std::vector<std::string> silent;
  auto attempt = [&](const std::string& file, const std::string& what) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the loader opens the file.
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << file;
    ::testing::internal::CaptureStderr();
    sonus_firered_vad* model = sonus_firered_vad_load(damaged.c_str());
    const std::string errors = sonus_last_error();
    ::testing::internal::GetCapturedStderr();
    if (model == nullptr) {
      ++refused;
      if (reason_of(errors).empty()) silent.push_back(what + ": " + errors);
    }
    sonus_firered_vad_free(model);
  };
  for (size_t n = 0; n < header; ++n) attempt(bytes.substr(0, n), "cut at " + std::to_string(n));
  for (size_t at = 0; at < header; ++at) {
    std::string flipped = bytes;
    // One bit per byte is flipped, its position cycling with the offset: byte 10 gets bit 10 % 8 =
    // 2, a mask of 4. Each attempt starts from a fresh copy, so damage never adds up.
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
    attempt(flipped, "byte " + std::to_string(at) + " flipped");
  }
  // The cuts alone make `header` attempts, so a larger number means some flips were refused too. A
  // flipped file may still load, hence no exact count.
  EXPECT_GT(refused, header);
  for (size_t i = 0; i < silent.size() && i < 10; ++i) ADD_FAILURE() << silent[i];
  EXPECT_EQ(silent.size(), 0u);
}

// A full-size detector on more audio than the memory the process may take: the call comes
// back (with its spans, or -1 and the reason) instead of ending the process.
TEST_F(FireRedVadModel, ADetectionPastTheMemoryLimitComesBack) {
  sonus_firered_vad* model = sonus_firered_vad_load(write("full_size", {{"kind", "random"}}).c_str());
  ASSERT_NE(model, nullptr);
  // Allocated before the fork, so these ten minutes of samples are part of the size the child
  // measures and do not use up its allowance.
  const std::vector<float> silence(10 * 60 * 16000, 0.0f);
  // Text still waiting in the stdio buffers would be copied into the child and could be printed
  // twice.
  std::fflush(stdout);
  std::fflush(stderr);
  // The limit is set in a child, so it cannot starve the test process, and a crash shows up as a
  // signal in the wait status.
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first number in statm is the total virtual size in pages. In bytes, plus 96 MiB, it
    // becomes the ceiling on the address space, so the room left does not depend on how large the
    // process already is.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
    const rlimit r{limit, limit};
    // Exit code 3 tells a limit that could not be set from a wrong result, which is 1.
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    float* spans = nullptr;
    int32_t count = 0;
    const int got = sonus_firered_vad_detect(model, silence.data(), static_cast<int32_t>(silence.size()), &spans,
                                             &count, 0.5f, 0.2f, 0.2f);
    std::free(spans);
    // _exit skips the exit handlers inherited from the test program. Success and a reported lack
    // of memory both count as coming back, since which one happens depends on the allocator.
    _exit(got == 0 || std::string(sonus_last_error()).find("firered_vad: out of memory") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the process ended with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  sonus_firered_vad_free(model);
}

}  // namespace
