#include "media/mp3.h"

#include <gtest/gtest.h>

#include "media/audio_info.h"
#include "testing/fixtures.h"

using quorle::media::read_mp3_header_info;
using quorle::testing::run_tool;
using quorle::testing::TempDir;
using quorle::testing::write_file;

namespace {

std::string bytes_at(std::size_t size, std::size_t at, std::string what) {
  std::string s(size, '\0');
  s.replace(at, what.size(), what);
  return s;
}

std::string id3(unsigned char b6, unsigned char b7, unsigned char b8, unsigned char b9) {
  return std::string("ID3\x04\x00\x00", 6) + std::string{char(b6), char(b7), char(b8), char(b9)};
}

TEST(Mp3HeaderInfo, HandMadeFrames) {
  const std::string mpeg1_128k = "\xFF\xFB\x90\x00";  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
  const std::string mpeg2_64k = "\xFF\xF3\x80\x00";   // MPEG-2, 64 kbit/s, 22.05 kHz
  const std::string mpeg25_32k = "\xFF\xE3\x40\x00";  // MPEG-2.5, 32 kbit/s, 11.025 kHz
  struct Case {
    const char* what;
    std::string file;
    double expected;
  } cases[] = {
      {"10 bytes without a header: no trailer allowance", std::string(10, 'a'), 10 / 16000.0},
      {"MPEG-1 frame at the start", bytes_at(1000000, 0, mpeg1_128k), 2397 * 1152 / 44100.0},
      {"no header in the first 16 KiB", std::string(1000000, '\0'), 999872 / 16000.0},
      {"passes over bit-rate index 15 and sample-rate index 3",
       bytes_at(1000000, 0, std::string("\xFF\xFB\xF0\x00\xFF\xFB\x0C\x00", 8) + mpeg1_128k), 2397 * 1152 / 44100.0},
      {"window starts after the ID3v2 tag", id3(0, 0, 2, 1) + bytes_at(1000000 - 10, 257, mpeg1_128k),
       (1000000 - 267 - 128) / 417 * 1152 / 44100.0},
      {"MPEG-2 has its own bit rates and 576 samples a frame", bytes_at(1000000, 0, mpeg2_64k),
       (999872 / 208) * 576 / 22050.0},
      {"MPEG-2.5 likewise", bytes_at(100000, 0, mpeg25_32k), (99872 / 208) * 576 / 11025.0},
      {"an Info frame's own bit rate gives way to the next frame's",
       bytes_at(100000, 0, std::string("\xFF\xF3\x58\x00", 4) + std::string(17, '\0') + "Info")
           .replace(180, 4, std::string("\xFF\xF3\x48\x00", 4)),
       (99872 / 144) * 576 / 16000.0},
      {"padding adds a byte to each frame", bytes_at(1000000, 0, "\xFF\xFB\x92\x00"), 999872 / 418 * 1152 / 44100.0},
      {"free format gives 0", bytes_at(5000, 0, "\xFF\xFB\x00\x00"), 0.0},
      {"an ID3v2 tag longer than the file", id3(0x7f, 0x7f, 0x7f, 0x7f) + std::string(500, '\0'), 0.0},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    write_file(tmp / "case.mp3", c.file);
    auto d = read_mp3_header_info(tmp / "case.mp3");
    ASSERT_TRUE(d.ok()) << c.what << ": " << d.error();
    EXPECT_DOUBLE_EQ(*d, c.expected) << c.what;
  }
}

TEST(Mp3HeaderInfo, Failures) {
  TempDir tmp;
  write_file(tmp / "short.mp3", std::string(9, 'a'));
  EXPECT_EQ(read_mp3_header_info(tmp / "short.mp3").error(), "Failed to read file header: failed to fill whole buffer");
  EXPECT_EQ(read_mp3_header_info(tmp / "missing.mp3").error(), "Failed to open file: No such file or directory");
}

// Files ffmpeg's encoder writes, MPEG-1 and the lower-rate MPEG-2 and 2.5,
// against ffprobe's reading of the same file.
TEST(Mp3HeaderInfo, AgreesWithFfprobeOnEncodedFiles) {
  TempDir tmp;
  const auto src = tmp / "src.wav";
  run_tool("sox", {"-n", "-r", "44100", "-c", "1", src.string(), "synth", "60", "sine", "300-900"});
  struct Case {
    const char* rate;
    const char* bitrate;
  } cases[] = {{"44100", "128k"}, {"48000", "192k"}, {"22050", "64k"}, {"16000", "32k"}, {"11025", "24k"}};
  for (const auto& c : cases) {
    const auto mp3 = tmp / (std::string("s") + c.rate + ".mp3");
    run_tool("ffmpeg",
             {"-v", "error", "-i", src.string(), "-ar", c.rate, "-c:a", "libmp3lame", "-b:a", c.bitrate, mp3.string()});
    auto probed = quorle::media::get_audio_duration(mp3);
    auto estimated = read_mp3_header_info(mp3);
    ASSERT_TRUE(probed.ok()) << probed.error();
    ASSERT_TRUE(estimated.ok()) << estimated.error();
    EXPECT_NEAR(*estimated, *probed, *probed * 0.02) << c.rate << " Hz";
  }
}

}  // namespace
