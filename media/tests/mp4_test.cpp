/*
 * Reads frame rate, length and size from real MP4 family files and checks the exact error for
 * files that must be refused. ffmpeg fills one shared directory before the first test of the
 * suite, and the tests only read from it. Damaged files are made from a copy of the good one in a
 * directory of the test's own. The frame rate text is tested apart, without files.
 */
#include "media/mp4.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fixtures.h"

namespace fs = std::filesystem;
using namespace quorle::media;
using quorle::testing::read_file;
using quorle::testing::run_tool;
using quorle::testing::TempDir;
using quorle::testing::write_file;

namespace {

// Videos made once for the whole suite: ffmpeg takes a moment per file.
class Mp4Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the first call of make, which writes into this directory. It is a static
    // pointer because the suite's setup and teardown are static and have no fixture object.
    dir = new TempDir;
    auto make = [](const std::string& name, std::vector<std::string> args) {
      // The picture is input 0 and the tone input 1, which is what "0:v" and "1:a" refer to below.
      std::vector<std::string> all = {
          "-v", "error", "-f", "lavfi",          "-i", "testsrc=size=320x240:rate=25:duration=2",
          "-f", "lavfi", "-i", "sine=duration=2"};
      all.insert(all.end(), args.begin(), args.end());
      all.push_back((*dir / name).string());
      run_tool("ffmpeg", all);
    };
    make("plain.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    make("CLIP.MOV", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    make("clip.m4v", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-an", "-f", "mp4"});
    // With empty_moov the movie header is written without samples, so a reader that looks only
    // there finds no length.
    make("frag.mp4",
         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"});
    // Scaling 4:3 to 160x96 would give pixels that are not square. With setsar=1 the display size
    // is the stored size, so the track header says 160x96 as well.
    make("part2.mp4", {"-map", "0:v", "-c:v", "mpeg4", "-vf", "scale=160:96,setsar=1"});
    make("audio.mp4", {"-map", "1:a", "-c:a", "aac"});
    make("clip.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    for (const char* rate : {"24000/1001", "30000/1001", "25", "60"}) {
      std::string name = std::string("rate_") + rate + ".mp4";
      // A slash in the rate would be taken for a directory in the file name.
      std::replace(name.begin(), name.end(), '/', '_');
      // The source has no duration here and would run forever; the frame limit ends it. 100 frames
      // at 24000/1001 last 100 * 1001 / 24000 = 4.1708 s.
      run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", std::string("testsrc=size=64x48:rate=") + rate,
                          "-frames:v", "100", "-c:v", "libx264", (*dir / name).string()});
    }
  }
  static void TearDownTestSuite() { delete dir; }
  static TempDir* dir;
};
TempDir* Mp4Files::dir = nullptr;

TEST_F(Mp4Files, ReadsTheVideoTrackOfEachContainer) {
  struct Case {
    const char* file;
    VideoMetadata expected;
  } cases[] = {
      {"plain.mp4", {"25/1", 2.0, 320, 240}},
      {"CLIP.MOV", {"25/1", 2.0, 320, 240}},
      {"clip.m4v", {"25/1", 2.0, 320, 240}},
      {"frag.mp4", {"25/1", 2.0, 320, 240}},  // the time is in the fragments
      {"part2.mp4", {"25/1", 2.0, 160, 96}},  // no AVC entry: the track header's size
      // 100 frames at each rate: the real rate, not a whole number of frames per second.
      {"rate_24000_1001.mp4", {"23976/1000", 4.1708, 64, 48}},
      {"rate_30000_1001.mp4", {"29970/1000", 3.3367, 64, 48}},
      {"rate_25.mp4", {"25/1", 4.0, 64, 48}},
      {"rate_60.mp4", {"60/1", 1.6667, 64, 48}},
  };
  for (const auto& c : cases) {
    auto m = read_video_metadata(*dir / c.file);
    ASSERT_TRUE(m.ok()) << c.file << ": " << m.error();
    EXPECT_EQ(m->frame_rate, c.expected.frame_rate) << c.file;
    EXPECT_NEAR(m->duration, c.expected.duration, 0.001) << c.file;
    EXPECT_EQ(m->width, c.expected.width) << c.file;
    EXPECT_EQ(m->height, c.expected.height) << c.file;
  }
}

TEST_F(Mp4Files, RefusesWhatItCannotRead) {
  TempDir tmp;
  write_file(tmp / "notes.mp4", "these are plain text notes, not a movie\n");
  write_file(tmp / "image.mp4", std::string("\x89PNG\r\n\x1a\n") + std::string(64, '\0'));
  // The contents are a good MP4, so the missing extension alone causes the refusal.
  fs::copy_file(*dir / "plain.mp4", tmp / "noext");
  const std::string plain = read_file(*dir / "plain.mp4");
  // The offset counts from the first letter of the box type, at its first occurrence in the file.
  auto corrupt = [&](const std::string& name, const std::string& box, std::size_t offset, std::string bytes) {
    std::string b = plain;
    b.replace(b.find(box) + offset, bytes.size(), bytes);
    write_file(tmp / name, b);
  };
  // The size field lies four bytes before the type. The cast wraps around, and adding it to the
  // position found comes out as minus four.
  corrupt("oversize.mp4", "tkhd", static_cast<std::size_t>(-4), "\x7f\xff\xff\xff");
  // Skips the type (4), version and flags (4) and two 32-bit times (8) to reach the time scale.
  // The first mdhd belongs to track 1, the video.
  corrupt("timescale.mp4", "mdhd", 4 + 4 + 8, std::string(4, '\0'));
  write_file(tmp / "cut.mp4", plain.substr(0, plain.find("moov") + 100));
  // In notes.mp4 the first four letters "thes" are read as the size, 0x74686573 = 1952998771, and
  // the next four as the type. The PNG signature has unprintable bytes in the type's place, so
  // they are shown as escapes.
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {*dir / "clip.mkv", "暂不支持的容器格式: mkv"},
      {tmp / "noext", "暂不支持的容器格式: "},
      {*dir / "audio.mp4", kNoVideoTrack},
      {tmp / "missing.mp4", "打开视频文件失败: No such file or directory"},
      {tmp / "notes.mp4", "MP4 box 'e ar' at offset 0 (size 1952998771) does not fit in the file"},
      {tmp / "image.mp4", "not an MP4 file: box type \\x0d\\x0a\\x1a\\x0a at offset 0"},
      {tmp / "oversize.mp4", "MP4 box 'tkhd' (size 2147483647) does not fit in its parent 'trak'"},
      {tmp / "timescale.mp4", "MP4 track 1 has a time scale of 0"},
  };
  for (const auto& c : cases) {
    auto m = read_video_metadata(c.file);
    ASSERT_FALSE(m.ok()) << c.file;
    EXPECT_EQ(m.error(), c.error);
  }
  auto cut = read_video_metadata(tmp / "cut.mp4");
  ASSERT_FALSE(cut.ok());
  // The full message holds a box size that depends on the encoder, so only its fixed part is
  // compared.
  EXPECT_NE(cut.error().find("does not fit in the file"), std::string::npos) << cut.error();
}

TEST(FrameRateText, WholeRatesAndThousandths) {
  // A rate very near a whole number becomes that number: 29.995 is 0.005 away and gives 30/1,
  // while 29.98 is 0.02 away and stays in thousandths. Negative rates give 0, and huge ones stop
  // at the largest 32-bit value.
  struct Case {
    double rate;
    const char* text;
  } cases[] = {
      {25, "25/1"}, {23.976, "23976/1000"}, {29.995, "30/1"},       {29.98, "29980/1000"}, {0, "0/1"},
      {-3, "0/1"},  {0.4, "400/1000"},      {1e12, "4294967295/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_frame_rate(c.rate), c.text) << c.rate;
}

}  // namespace
