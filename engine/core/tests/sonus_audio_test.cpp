// Audio decoding exports: every supported format decodes to 16 kHz mono, the failures
// return their codes, and only the two programs export the two functions.

#include "engine/core/sonus_audio.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/run_program.h"

namespace {

namespace fs = std::filesystem;
using quorle::testing::run_program;

// The tests share one folder, made once before the first of them and removed after the last. The
// process id in its name keeps test programs running at the same time out of each other's files.
class SonusAudio : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("quorle-audio-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  // A sine tone made with ffmpeg at test time.
  static fs::path tone(const std::string& name, double seconds, int rate, int channels,
                       std::vector<std::string> codec = {}) {
    const fs::path out = dir / name;
    std::vector<std::string> args = {
        "/usr/bin/ffmpeg",
        "-nostdin",
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds),
        "-ac",
        std::to_string(channels)};
    // ffmpeg applies options to the next file named, so the codec has to stand after the input and
    // before the output path.
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out.string());
    auto run = run_program(args);
    // A failure is recorded but does not stop the caller, which still gets the path and then fails
    // on loading it.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return out;
  }
  static inline fs::path dir;
};

struct Loaded {
  int32_t rc;
  float* samples;
  int32_t count;
  int32_t rate;
};

// The outputs start with values no load would return, a pointer of 1 and counts of -1, so a test
// can tell an output that was written from one left alone.
Loaded load(const fs::path& p) {
  Loaded l{0, reinterpret_cast<float*>(1), -1, -1};
  l.rc = sonus_audio_load(p.c_str(), &l.samples, &l.count, &l.rate);
  return l;
}

TEST_F(SonusAudio, EveryFormatDecodesToSixteenKilohertzMono) {
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    // The limit of 800 samples is 50 ms at 16 kHz.
    int tolerance;  // samples; lossy encoders add priming and padding
  };
  const Case cases[] = {
      {"tone.wav", {}, 16},
      {"tone.flac", {"-c:a", "flac"}, 16},
      {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 800},
      {"tone.ogg", {"-c:a", "libvorbis"}, 800},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    // The source is stereo at 44.1 kHz, so each case goes through both the downmix and the
    // resampler. One second must come out as about 16000 samples.
    const fs::path file = tone(k.file, 1.0, 44100, 2, k.codec);
    Loaded l = load(file);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.rate, 16000);
    EXPECT_NEAR(l.count, 16000, k.tolerance);
    // Stops here on null, since the loop below reads the buffer.
    ASSERT_NE(l.samples, nullptr);
    // a 440 Hz tone of amplitude 1/8 stays a tone: not silence, not clipped
    float peak = 0;
    for (int32_t i = 0; i < l.count; ++i) peak = std::max(peak, std::fabs(l.samples[i]));
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, 0.5f);
    sonus_audio_free(l.samples);
  }
}

TEST_F(SonusAudio, LongFilesGrowTheBufferAndEndExact) {
  // The source is already 16 kHz mono, so the count can be checked exactly: 9 * 16000 = 144000.
  const fs::path file = tone("long.wav", 9.0, 16000, 1);
  Loaded l = load(file);
  ASSERT_EQ(l.rc, 0);
  EXPECT_EQ(l.count, 144000);
  // shrunk to the samples read, not left at the doubled capacity
  EXPECT_LT(malloc_usable_size(l.samples), 144000 * sizeof(float) + 8192);
  sonus_audio_free(l.samples);
}

TEST_F(SonusAudio, FailuresReturnTheirCodes) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first load.
  std::ofstream(dir / "text.wav") << "this is not audio\n";
  const fs::path text = dir / "text.wav";
  {
    // A file that cannot be decoded clears the outputs: the pointer of 1 becomes null and the
    // counts of -1 become 0. A null argument, tested further down, leaves them as they were.
    Loaded l = load(text);
    EXPECT_EQ(l.rc, -2);
    EXPECT_EQ(l.samples, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.rate, 0);
  }
  EXPECT_EQ(load(dir / "missing.wav").rc, -2);

  float* samples = reinterpret_cast<float*>(1);
  int32_t count = 7, rate = 7;
  // null required pointers: nothing is touched
  EXPECT_EQ(sonus_audio_load(text.c_str(), &samples, nullptr, &rate), -1);
  EXPECT_EQ(sonus_audio_load(text.c_str(), nullptr, &count, &rate), -1);
  EXPECT_EQ(sonus_audio_load(nullptr, &samples, &count, &rate), -1);
  EXPECT_EQ(samples, reinterpret_cast<float*>(1));
  EXPECT_EQ(count, 7);
  EXPECT_EQ(rate, 7);
  // Freeing null must be accepted, so a caller may free after a failed load without checking.
  sonus_audio_free(nullptr);
}

TEST_F(SonusAudio, SampleRateIsOptionalAndEmptyFilesGiveNothing) {
  const fs::path file = tone("short.wav", 0.5, 16000, 1);
  float* samples = nullptr;
  int32_t count = 0;
  // The rate pointer is the one output that may be null; the samples and the count are still
  // delivered.
  ASSERT_EQ(sonus_audio_load(file.c_str(), &samples, &count, nullptr), 0);
  EXPECT_EQ(count, 8000);
  sonus_audio_free(samples);

  // a WAV header with no samples
  const fs::path empty = dir / "empty.wav";
  {
    // WAV fields are little-endian, so the bytes are written lowest first whatever the host's
    // order.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The RIFF size of 36 counts what follows it: 4 for "WAVE", 8 + 16 for the format chunk and 8
    // for the data header. The byte rate is 16000 samples * 2 bytes = 32000.
    std::ofstream(empty, std::ios::binary) << "RIFF" << u32(36) << "WAVEfmt " << u32(16) << u16(1) << u16(1)
                                           << u32(16000) << u32(32000) << u16(2) << u16(16) << "data" << u32(0);
  }
  Loaded l = load(empty);
  // A valid file without audio is a success with a count of 0, unlike the -2 for a file that is
  // not audio.
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.count, 0);
  sonus_audio_free(l.samples);
}

// Functions a program defines and exports to the dynamic linker (strong text symbols; weak
// template copies that shared libraries bind to are not ours to choose).
std::set<std::string> exported_functions(const fs::path& program) {
  // --defined-only matters to the parsing below: undefined symbols are listed without an address,
  // which would shift the three columns read per line.
  auto run = run_program({"/usr/bin/nm", "-D", "--defined-only", program.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::set<std::string> out;
  std::istringstream lines(run.out);
  std::string addr, kind, name;
  while (lines >> addr >> kind >> name)
    if (kind == "T") out.insert(name);
  return out;
}

TEST(SonusExports, OnlyTheTwoProgramsExportTheAudioFunctions) {
  const fs::path bin = QUORLE_BINARY_DIR;
  const std::set<std::string> both = {"sonus_audio_free", "sonus_audio_load"};
  for (const char* program : {"app/quorle", "cli/quorle-cli"}) {
    // The whole set is compared, so one more exported function fails as surely as a missing one.
    EXPECT_EQ(exported_functions(bin / program), both) << program;
  }
  for (const char* program : {"tools/qdev", "engine/engine_tests"}) {
    // These programs may be absent from a build and are then skipped. The two above are not: nm
    // fails on a missing file and the test with it.
    if (!fs::exists(bin / program)) continue;
    const auto exported = exported_functions(bin / program);
    // Only the two audio names are forbidden here; other exports are allowed.
    for (const auto& name : both) EXPECT_EQ(exported.count(name), 0u) << program << " " << name;
  }
}

}  // namespace
