/*
 * Checks the MP3 length estimate first on byte strings built by hand, then on error texts, then
 * against ffprobe on encoded files. The hand-made cases put a few header bytes into a zero-filled
 * file, so the expected length follows from file size, tag size and bit rate. In those sums 128
 * bytes are taken off for a trailer, except in the ten-byte file. The encoded cases cover what
 * real encoders write and allow a small tolerance.
 */
#include "media/mp3.h"

#include <gtest/gtest.h>

#include "media/audio_info.h"
#include "testing/fixtures.h"

using quorle::media::read_mp3_header_info;
using quorle::testing::run_tool;
using quorle::testing::TempDir;
using quorle::testing::write_file;

namespace {

// The result keeps the given size only while the inserted bytes fit before its end. A start beyond
// the end makes replace throw.
std::string bytes_at(std::size_t size, std::size_t at, std::string what) {
  std::string s(size, '\0');
  s.replace(at, what.size(), what);
  return s;
}

// The explicit length 6 keeps the two zero bytes, which a plain C string would lose. The last four
// bytes carry the tag size with 7 bits each: 0, 0, 2, 1 means 2 * 128 + 1 = 257, so with the
// 10-byte header the audio starts at 267.
std::string id3(unsigned char b6, unsigned char b7, unsigned char b8, unsigned char b9) {
  return std::string("ID3\x04\x00\x00", 6) + std::string{char(b6), char(b7), char(b8), char(b9)};
}

TEST(Mp3HeaderInfo, HandMadeFrames) {
  // Built from a C string, this holds three bytes, as the zero ends it. The zero filling of
  // bytes_at supplies the fourth header byte.
  const std::string mpeg1_128k = "\xFF\xFB\x90\x00";  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
  const std::string mpeg2_64k = "\xFF\xF3\x80\x00";   // MPEG-2, 64 kbit/s, 22.05 kHz
  const std::string mpeg25_32k = "\xFF\xE3\x40\x00";  // MPEG-2.5, 32 kbit/s, 11.025 kHz
  // Without a usable header the estimate is 16000 bytes a second: 999872 / 16000 = 62.492 s. The
  // Info frame at 40 kbit/s and 16 kHz is 72 * 40000 / 16000 = 180 bytes long, so the next header
  // sits at 180 and its 32 kbit/s counts. The Xing frame has flag 1 and the count 0x12C = 300,
  // giving 300 * 576 / 16000 = 10.8 s, where the bytes would give 24.968 s.
  struct Case {
    const char* what;
    std::string file;
    double expected;
  } cases[] = {
      {"10 bytes without a header: no trailer allowance", std::string(10, 'a'), 10 / 16000.0},
      {"MPEG-1 frame at the start", bytes_at(1000000, 0, mpeg1_128k), 999872 * 8 / 128000.0},
      {"no header in the first 16 KiB", std::string(1000000, '\0'), 999872 / 16000.0},
      {"passes over bit-rate index 15 and sample-rate index 3",
       bytes_at(1000000, 0, std::string("\xFF\xFB\xF0\x00\xFF\xFB\x0C\x00", 8) + mpeg1_128k), 999872 * 8 / 128000.0},
      {"window starts after the ID3v2 tag", id3(0, 0, 2, 1) + bytes_at(1000000 - 10, 257, mpeg1_128k),
       (1000000 - 267 - 128) * 8 / 128000.0},
      {"MPEG-2 has its own bit rates and 576 samples a frame", bytes_at(1000000, 0, mpeg2_64k), 999872 * 8 / 64000.0},
      {"MPEG-2.5 likewise", bytes_at(100000, 0, mpeg25_32k), 99872 * 8 / 32000.0},
      {"an Info frame without a count is skipped; the next frame's bit rate counts",
       bytes_at(100000, 0, std::string("\xFF\xF3\x58\x00", 4) + std::string(17, '\0') + "Info")
           .replace(180, 4, std::string("\xFF\xF3\x48\x00", 4)),
       (99872 - 180) * 8 / 32000.0},
      {"the padding bit of the first frame does not round the length", bytes_at(1000000, 0, "\xFF\xFB\x92\x00"),
       999872 * 8 / 128000.0},
      {"a Xing frame's frame count wins over the bytes",
       bytes_at(
           100000, 0,
           std::string("\xFF\xF3\x48\x00", 4) + std::string(17, '\0') + std::string("Xing\0\0\0\x01\0\0\x01\x2C", 12)),
       300 * 576 / 16000.0},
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
  // Nine bytes are one short of the ten read first; the table above shows that ten are enough.
  write_file(tmp / "short.mp3", std::string(9, 'a'));
  EXPECT_EQ(read_mp3_header_info(tmp / "short.mp3").error(), "Failed to read file header: failed to fill whole buffer");
  EXPECT_EQ(read_mp3_header_info(tmp / "missing.mp3").error(), "Failed to open file: No such file or directory");
}

// Files ffmpeg's encoder writes, against ffprobe's reading of the same file:
// constant bit rate with and without the Info frame, and variable bit rate,
// whose first frame's rate says nothing about the rest.
TEST(Mp3HeaderInfo, AgreesWithFfprobeOnEncodedFiles) {
  TempDir tmp;
  const auto src = tmp / "src.wav";
  run_tool("sox", {"-n", "-r", "44100", "-c", "1", src.string(), "synth", "30", "sine", "300-900"});
  struct Case {
    const char* rate;
    std::vector<std::string> mode;
  } cases[] = {
      {"44100", {"-b:a", "128k"}},
      {"22050", {"-b:a", "64k"}},
      {"16000", {"-b:a", "32k"}},
      {"44100", {"-b:a", "64k", "-write_xing", "0"}},
      {"22050", {"-b:a", "64k", "-write_xing", "0"}},
      {"16000", {"-b:a", "64k", "-write_xing", "0"}},
      {"44100", {"-q:a", "4"}},
      {"16000", {"-q:a", "6"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    const auto mp3 = tmp / ("case" + std::to_string(k++) + ".mp3");
    std::vector<std::string> args{"-v", "error", "-i", src.string(), "-ar", c.rate, "-c:a", "libmp3lame"};
    // The mode options go in before the output name, since ffmpeg applies them to the next file
    // named.
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    args.push_back(mp3.string());
    run_tool("ffmpeg", args);
    auto probed = quorle::media::get_audio_duration(mp3);
    auto estimated = read_mp3_header_info(mp3);
    ASSERT_TRUE(probed.ok()) << probed.error();
    ASSERT_TRUE(estimated.ok()) << estimated.error();
    // One frame lasts 576 / 16000 = 36 ms at 16 kHz and about 26 ms at the other two rates, so 50
    // ms allows an error of one frame but not of two. The size of the mode tells runs with and
    // without the Info frame apart in the message.
    EXPECT_NEAR(*estimated, *probed, 0.050)
        << c.rate << " Hz " << c.mode[0] << " " << c.mode[1] << " " << c.mode.size();
  }
}

}  // namespace
