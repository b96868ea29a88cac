/*
 * Checks the waveform peaks code from the arithmetic up to whole runs. The first tests feed
 * hand-made 16-bit samples to compute_peaks and SampleStore, where block sizes and quotients can
 * be worked out on paper. The Generate tests make audio with sox or the video fixture, let ffmpeg
 * decode it and look at the reply, the reported stages and the output folder. Reuse of an existing
 * file and recovery after a failed write are covered there too.
 */
#include "projects/waveform_peaks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/ffmpeg.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::testing::read_file;
using quorle::testing::run_tool;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;

// `n` samples of the value `v`, 16-bit little-endian.
std::string samples(std::size_t n, std::int16_t v = 1000) {
  // The low byte goes first: 1000 is 0x03E8 and becomes E8 03.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return out;
}

TEST(ComputePeaks, CountFollowsTheDurationWithinItsBounds) {
  // The target count is 20 peaks a second held between 2000 and 200000, and the block is samples /
  // target rounded up. Ten minutes: 4,800,000 samples, target 12000, blocks of 400. The 1e9 case:
  // 300000 samples over 200000 is 1.5, so blocks of 2 and 150000 peaks. With 1000 s given the
  // target is 20000, but 8000 samples in blocks of 1 cannot give more than 8000.
  const struct {
    const char* name;
    std::size_t bytes;
    std::optional<double> duration;
    std::size_t peaks;
    double written_duration;
  } cases[] = {
      {"one second", 16000, std::nullopt, 2000, 1.0},
      {"a tenth of a second", 1600, std::nullopt, 800, 0.1},
      {"one sample", 2, std::nullopt, 1, 0.000125},
      {"odd last byte ignored", 3, std::nullopt, 1, 0.0001875},
      {"ten minutes", 9'600'000, std::nullopt, 12000, 600.0},
      {"given duration far from the samples", 16000, 1000.0, 8000, 1000.0},
      {"capped at 200000", 600'000, 1e9, 150000, 1e9},
      {"negative duration counts as one second", 16000, -5.0, 2000, -5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd byte adds no sample but does count in a derived duration: 3 bytes / 2 / 8000 =
    // 0.0001875.
    const Peaks p = compute_peaks(samples(c.bytes / 2) + std::string(c.bytes % 2, '\x7f'), c.duration);
    EXPECT_EQ(p.data.size(), c.peaks);
    EXPECT_EQ(p.duration, c.written_duration);
  }
}

TEST(ComputePeaks, BlockMaximaAndTheirWrittenForm) {
  // 8000 samples make blocks of 4: the loudest magnitude of each block / 32767.
  std::string s = samples(8000, 0);
  auto put = [&](std::size_t i, std::int16_t v) {
    s[2 * i] = static_cast<char>(v & 0xff);
    s[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  };
  // Samples 0-3 are block 0, 4-7 block 1, 8-11 block 2. In block 1 the magnitude 32768 must beat
  // the positive 32767, and in block 2 the -300 must beat 200 although it is the later and
  // negative one.
  put(1, 1);
  put(4, -32768);
  put(5, 32767);
  put(11, -300);
  put(10, 200);
  const Peaks p = compute_peaks(s, std::nullopt);
  ASSERT_EQ(p.data.size(), 2000u);
  EXPECT_EQ(p.data[0], 1.0f / 32767.0f);
  EXPECT_EQ(p.data[1], 32768.0f / 32767.0f);
  EXPECT_EQ(p.data[2], 300.0f / 32767.0f);
  EXPECT_EQ(p.data[3], 0.0f);

  // The exact text pins the key order, the absence of exponent notation and the digits, which are
  // those of the float widened to a double. The duration is handed in freely and has no tie to the
  // three values.
  const std::string text = peaks_file_text(Peaks{{p.data[0], p.data[1], p.data[3]}, 0.5});
  EXPECT_EQ(text,
            R"({"channels":1,"data":[0.000030518509447574615,1.000030517578125,0.0],"duration":0.5,"sample_rate":8000,"version":1})");
}

TEST(SampleStore, PiecesOfAnySizeGiveTheSamePeaksAsTheWhole) {
  // Samples that differ from their neighbours, so a misplaced byte shows.
  std::string bytes;
  for (int i = 0; i < 30001; ++i) {
    const auto v = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  bytes.push_back('\x01');  // a lone last byte
  const Peaks whole = compute_peaks(bytes, std::nullopt);
  // Odd pieces cut samples in half between two appends, even ones do not, and 65537 exceeds the
  // 60003 bytes, so it arrives as one append.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u, 65537u}) {
    SCOPED_TRACE(piece);
    SampleStore store;
    for (std::size_t at = 0; at < bytes.size(); at += piece) store.append(std::string_view(bytes).substr(at, piece));
    // The lone last byte is counted in bytes() but makes no sample.
    EXPECT_EQ(store.bytes(), bytes.size());
    EXPECT_EQ(store.samples(), 30001u);
    const Peaks p = compute_peaks(store, std::nullopt);
    EXPECT_EQ(p.data, whole.data);
    EXPECT_EQ(p.duration, whole.duration);
  }
  // 30001 / 2000 is just above 15, so blocks hold 16; 1875 full ones take 30000 samples and the
  // last one holds a single sample.
  EXPECT_EQ(whole.data.size(), 1876u);  // blocks of 16: ceil(30001 / 16)
}

TEST(PeaksFileName, StemAndPaddedPathKey) {
  // Only the last extension is cut and a leading dot does not start one. A path without a last
  // name, or one whose name is not valid UTF-8, falls back to "audio".
  const struct {
    std::string path, stem;
  } cases[] = {
      {"/m/talk.mp4", "talk"},
      {"/m/a:b?.wav", "a_b_"},
      {"/m/访谈 一.mp3", "访谈 一"},
      {"/m/.hidden", ".hidden"},
      {"/m/x.tar.gz", "x.tar"},
      {"/", "audio"},
      {"/m/\xff.wav", "audio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peaks_file_name(c.path), c.stem + "_waveform_" + quorle::media::path_key(c.path) + ".peaks.json")
        << c.path;
  }
  // One file reached through two spellings gets two peaks files.
  EXPECT_NE(peaks_file_name("/m/talk.mp4"), peaks_file_name("/m/../m/talk.mp4"));
}

// `progress` records each stage in `steps`, copying the name into a string so that it outlives the
// call. `out_dir` is two levels deep and not made here, so the code under test has to create both.
struct Generate : ::testing::Test {
  TempDir dir;
  std::vector<std::pair<std::string, float>> steps;
  StageProgress progress = [this](std::string_view stage, float p) { steps.emplace_back(stage, p); };
  std::string out_dir = (dir / "peaks" / "x").string();

  quorle::Result<quorle::json::Json> run(const std::string& input, std::optional<double> duration = {}) {
    return generate_waveform_peaks({input, out_dir, duration}, progress);
  }
};

TEST_F(Generate, WritesThenReusesWithoutFfmpeg) {
  const std::string input = (dir / "s1.wav").string();
  // Already 8 kHz mono, so one second is 8000 samples: blocks of 4 and 2000 peaks.
  run_tool("sox", {"-n", "-r", "8000", "-b", "16", "-c", "1", input, "synth", "1", "sine", "440"});
  auto first = run(input);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string path = out_dir + "/" + peaks_file_name(input);
  EXPECT_EQ(*first, quorle::json::Json({{"duration", 1.0}, {"json_path", path}, {"peak_count", 2000}}));
  auto file = quorle::json::parse(read_file(path));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["data"].size(), 2000u);
  EXPECT_EQ(read_file(path).substr(0, 21), R"({"channels":1,"data":)");
  EXPECT_NE(read_file(path).find(R"(],"duration":1.0,"sample_rate":8000,"version":1})"), std::string::npos);
  // A single entry means that no temporary file of the write stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);

  // No ffmpeg can be found now: the second call must not need one.
  ScopedEnv path_env("PATH", "/nonexistent");
  ScopedEnv ffmpeg_env("QUORLE_FFMPEG_PATH", nullptr);
  ScopedEnv ffmpeg_env2("FFMPEG_PATH", nullptr);
  // Drops the stages of the first run; the comparison below is about the second alone.
  steps.clear();
  auto again = run(input, 12.5);
  ASSERT_TRUE(again.ok()) << again.error();
  // A reused file is not opened: the duration is the 12.5 passed in, not the 1.0 in the file, and
  // a count of 0 stands for "not counted".
  EXPECT_EQ(*again, quorle::json::Json({{"duration", 12.5}, {"json_path", path}, {"peak_count", 0}}));
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, float>>{{"生成波形数据", 55}, {"波形数据已复用", 100}}));
}

TEST_F(Generate, FullScaleNegativeSampleIsSlightlyAboveOne) {
  // A full-scale square wave at 8 kHz holds -32768.
  const std::string input = (dir / "sq.wav").string();
  // The closing gain normalises the wave to full scale. Its 400 samples fall into blocks of 1, so
  // each sample becomes a peak of its own.
  run_tool("sox", {"-n", "-r", "8000", "-b", "16", "-c", "1", input, "synth", "0.05", "square", "100", "gain", "-n",
                   "0"});
  auto r = run(input);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(read_file(out_dir + "/" + peaks_file_name(input)).find("1.000030517578125"), std::string::npos);
}

TEST_F(Generate, Failures) {
  write_file(dir / "x.mp4", "plain text");
  quorle::testing::make_test_video(dir / "silent.mp4", {.seconds = 1, .width = 32, .height = 32, .fps = 5,
                                                         .audio = false});
  // A missing input is found before the first stage is reported, hence no steps. The other two
  // reach ffmpeg, which fails on text that is no media and on a video without sound; its own
  // message follows the prefix, so just the prefix is compared.
  const struct {
    std::string input, error;
    std::vector<std::pair<std::string, float>> steps;
  } cases[] = {
      {"/nope", "音频文件不存在: /nope", {}},
      {(dir / "x.mp4").string(), "ffmpeg 生成 peaks 失败: ", {{"生成波形数据", 55}}},
      {(dir / "silent.mp4").string(), "ffmpeg 生成 peaks 失败: ", {{"生成波形数据", 55}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    steps.clear();
    auto r = run(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(steps, c.steps);
  }
}

// The input is checked before the output folder is made.
TEST_F(Generate, MissingInputCreatesNothing) {
  ASSERT_FALSE(run((dir / "none.wav").string()).ok());
  EXPECT_FALSE(fs::exists(out_dir));
}

TEST_F(Generate, FailedWriteLeavesNoFileToReuse) {
  const std::string input = (dir / "s1.wav").string();
  run_tool("sox", {"-n", "-r", "8000", "-b", "16", "-c", "1", input, "synth", "1", "sine", "440"});
  // Files of this process may hold 1000 bytes: the 2000 peaks do not fit.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the code can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // At no less than four characters a value ("0.0,"), 2000 peaks need some 8000 bytes. The limit
  // concerns files, so ffmpeg's pipe still delivers.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = run(input);
  // Limit and handler are put back before the assertions, since a failing ASSERT leaves the
  // function at once and would keep them for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("写入 peaks JSON 失败: ", 0), 0u) << r.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 0);

  auto retry = run(input);
  ASSERT_TRUE(retry.ok()) << retry.error();
  // A count of 2000 proves that the peaks were computed afresh; a reused file would give 0.
  EXPECT_EQ((*retry)["peak_count"], 2000);
}

}  // namespace
