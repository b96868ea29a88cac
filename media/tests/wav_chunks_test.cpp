/*
 * Splits WAV files into chunks and checks the files, the returned start times, the log and the
 * errors. The inputs come from sox, or from wav_bytes where exact samples or an unusual header are
 * needed. Each test goes through the fixture's split(), which runs split_wav_segments and keeps
 * its stderr text for later checks. The written chunks are then compared with sox output or read
 * back with WavReader.
 */
#include "media/wav_chunks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "media/tests/wav_fixture.h"
#include "media/wav.h"
#include "platform/temp_files.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;
using namespace quorle::media;
using quorle::media::test::wav_bytes;
using quorle::media::test::WavHeader;
using quorle::testing::read_file;
using quorle::testing::run_tool;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;

namespace {

// Gives each test its own directory and points TMPDIR at it, so the chunks of one test do not mix
// with those of another.
class SplitWav : public ::testing::Test {
 protected:
  // Replaces the captured log on each call, so after several splits only the last one's text can
  // be checked.
  quorle::Result<std::vector<ChunkFile>> split(const fs::path& in,
                                               const std::vector<std::pair<double, double>>& spans) {
    testing::internal::CaptureStderr();
    auto r = split_wav_segments(in, spans);
    log = testing::internal::GetCapturedStderr();
    return r;
  }
  // The open is not checked here, so the path must name a readable integer WAV.
  std::vector<std::int32_t> samples(const std::string& path) {
    auto r = WavReader::open(path);
    std::vector<std::int32_t> out;
    while (r->remaining() > 0) out.push_back(*r->read_sample());
    return out;
  }
  fs::path private_dir() const { return *quorle::platform::private_temp_dir(); }
  // Must be declared before tmpdir, whose initializer uses its path; members are also destroyed in
  // reverse, so the directory outlives the environment setting.
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  std::string log;
};

// The chunks are what sox cuts: mono 16 kHz unchanged, 48 kHz stereo as every
// third sample of the left channel.
TEST_F(SplitWav, ChunksMatchSoxByteForByte) {
  const auto mono = tmp / "mono.wav", stereo = tmp / "stereo.wav";
  run_tool("sox",
           {"-n", "-r", "16000", "-c", "1", "-b", "16", mono.string(), "synth", "4", "sine", "440", "vol", "0.5"});
  run_tool("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", stereo.string(), "synth", "4", "sine", "300", "sine",
                   "500", "vol", "0.5"});
  // The last span runs past the 4 s of audio. In the stereo file its start is 3.5 × 48000 × 2 =
  // 336000 and the end of the data 4 × 48000 × 2 = 384000, because the log counts the samples of
  // both channels.
  const std::vector<std::pair<double, double>> spans = {{0.5, 1.25}, {2.0, 3.0}, {3.5, 9.0}};
  for (const auto& [input, extra] : {std::pair{mono, std::vector<std::string>{}},
                                     std::pair{stereo, std::vector<std::string>{"remix", "1", "downsample", "3"}}}) {
    auto chunks = split(input, spans);
    ASSERT_TRUE(chunks.ok()) << chunks.error();
    ASSERT_EQ(chunks->size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto ref = tmp / ("ref" + std::to_string(i) + ".wav");
      // sox gets the length that really exists: min(9.0, 4.0) - 3.5 = 0.5 s for the last span.
      const double length = std::min(spans[i].second, 4.0) - spans[i].first;
      // -D turns off sox's dither, whose noise would spoil a comparison byte for byte.
      std::vector<std::string> args = {"-D",
                                       input.string(),
                                       "-r",
                                       "16000",
                                       ref.string(),
                                       "trim",
                                       std::to_string(spans[i].first),
                                       std::to_string(length)};
      // The extra effects come after trim, so every third sample is counted from the start of the
      // span and not from the start of the file.
      args.insert(args.end(), extra.begin(), extra.end());
      run_tool("sox", args);
      EXPECT_EQ(read_file((*chunks)[i].path), read_file(ref)) << input << " span " << i;
      EXPECT_EQ((*chunks)[i].start, spans[i].first);
    }
  }
  // The span past the end is cut at the end, and the log (of the stereo run) says so.
  EXPECT_NE(log.find("分割音频: start_time=3.50s, duration=5.50s, start_sample=336000, end_sample=384000\n"),
            std::string::npos)
      << log;
  // The closing line counts segments from 1 and shows the end as asked, 9.00 s, although the audio
  // stops at 4 s.
  EXPECT_NE(log.find("已切分段 3: 3.50s - 9.00s"), std::string::npos);
}

// A start of 1.0 s in a 1 s file already counts as past the end. The call fails as a whole, yet
// the chunk of the first span stays on disk, so a caller cannot take an error to mean that nothing
// was written.
TEST_F(SplitWav, AStartPastTheEndFailsTheCallAndKeepsWhatWasWritten) {
  const auto in = tmp / "in.wav";
  run_tool("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", in.string(), "synth", "1", "sine", "440"});
  auto r = split(in, {{0.0, 0.5}, {1.0, 1.5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "起始时间超出音频长度");
  std::vector<fs::path> files(fs::directory_iterator(private_dir()), fs::directory_iterator{});
  // Directory order is unspecified; the checks below need the first span's file in front.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // 0.5 s at 16000 samples per second.
  EXPECT_EQ(samples(files[0].string()).size(), 8000u);
  auto empty = WavReader::open(files[1]);  // the failing span's file: a WAV without samples
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->len(), 0u);
}

TEST_F(SplitWav, EdgeSpansAndUniqueNames) {
  const auto in = tmp / "in.wav";
  run_tool("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", in.string(), "synth", "1", "sine", "440"});
  auto none = split(in, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto a = split(in, {{0.25, 0.25}, {0.123456, 0.2}});
  auto b = split(in, {{0.25, 0.25}});
  ASSERT_TRUE(a.ok() && b.ok());
  // The 44 bytes are 12 for RIFF and WAVE, 24 for the format chunk and 8 for the data chunk's
  // header.
  EXPECT_EQ(fs::file_size((*a)[0].path), 44u);  // start = end: a header and no samples
  EXPECT_EQ((*a)[1].start, 0.123456);           // the start as passed, not on a sample
  // The captured digit is the span's index within its call, counted from 0.
  const std::regex name(R"(quorle_vad_segment_\d+_\d+_\d+_(\d)\.wav)");
  std::smatch m;
  // Kept in named strings because the match results point into the text they were made from.
  const std::string first = fs::path((*a)[0].path).filename().string();
  const std::string second = fs::path((*a)[1].path).filename().string();
  ASSERT_TRUE(std::regex_match(first, m, name)) << first;
  EXPECT_EQ(m[1], "0");
  ASSERT_TRUE(std::regex_match(second, m, name)) << second;
  EXPECT_EQ(m[1], "1");
  // Two calls in the same second never share a file.
  EXPECT_NE((*a)[0].path, (*b)[0].path);
}

// 8 kHz input is doubled by linear steps; the last input sample is repeated.
TEST_F(SplitWav, LowRatesAreInterpolated) {
  std::string data;
  // The cast turns a negative sample into its 16-bit two's complement, so -50 is stored as 0xFFCE,
  // low byte first.
  for (std::int16_t v : {0, 100, -50, 7}) quorle::media::test::put(data, static_cast<std::uint16_t>(v), 2);
  write_file(tmp / "low.wav", wav_bytes({1, 1, 8000, 16, 8, data}));
  auto r = split(tmp / "low.wav", {{0, 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Each odd position is the mean of its neighbours: (0 + 100) / 2 = 50 and (100 - 50) / 2 = 25.
  // (-50 + 7) / 2 = -21.5 becomes -22, not the -21 that truncation would give.
  EXPECT_EQ(samples((*r)[0].path), (std::vector<std::int32_t>{0, 50, 100, 25, -50, -22, 7, 7}));
}

TEST_F(SplitWav, InputErrors) {
  // Format tag 3 marks float samples. WavReader::open accepts such a file, as wav_test.cpp shows,
  // so the refusal has to come from the splitting.
  write_file(tmp / "float.wav", wav_bytes({3, 1, 16000, 32, 8, std::string(8, '\0')}));
  struct Case {
    fs::path input;
    std::string error;
  } cases[] = {
      {tmp / "missing.wav", "打开输入文件失败: No such file or directory"},
      {tmp / "float.wav", "打开输入文件失败: 32-bit float WAV input is not supported"},
  };
  for (const auto& c : cases) {
    auto r = split(c.input, {{0, 0.1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
