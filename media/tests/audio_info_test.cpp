/*
 * Pins down what callers see of a sound file's facts: the WAV header reader, the duration lookup
 * that turns to ffprobe, the parser of ffprobe's answer, and the metadata JSON. Small WAV files
 * are built byte by byte, while sox and ffmpeg make the real tones, so those tools must be
 * installed for the duration test. Error texts are compared whole, so rewording a message means
 * changing it here too.
 */
#include "media/audio_info.h"

#include <gtest/gtest.h>

#include "media/tests/wav_fixture.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;
using namespace quorle::media;
using quorle::media::test::wav_bytes;
using quorle::media::test::WavHeader;
using quorle::testing::run_tool;
using quorle::testing::TempDir;
using quorle::testing::write_file;

namespace {

// Header facts: the data chunk's size decides the length even when the bytes
// are not all there, so sizes stay small on disk.
TEST(WavInfo, FactsFromTheHeader) {
  // Worked out by hand: 1,920,000 bytes at 48,000 × 2 channels × 2 bytes a second last 10 s, and
  // 48,000 × 2 × 16 gives 1,536,000 bits a second. In the second case 176,402 bytes are 88,201
  // samples; without the odd one, 44,100 stereo frames remain, exactly 1 s.
  struct Case {
    const char* what;
    WavHeader header;
    double duration;
    std::uint64_t bitrate;
  } cases[] = {
      {"48 kHz stereo, 1,920,000 bytes", {1, 2, 48000, 16, 1920000, std::string(1920000, '\0')}, 10.0, 1536000},
      {"the odd sample of 88,201 is dropped", {1, 2, 44100, 16, 176402, std::string(176402, '\0')}, 1.0, 1411200},
      {"8-bit still says pcm_s16le", {1, 1, 8000, 8, 4000, std::string(4000, '\x80')}, 0.5, 64000},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    const auto path = (tmp / "case.wav").string();
    write_file(path, wav_bytes(c.header));
    // The reader reports on stderr, so the capture must surround this call alone; the line's
    // beginning is compared below.
    testing::internal::CaptureStderr();
    auto info = read_wav_info(path);
    std::string line = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(info.ok()) << c.what << ": " << info.error();
    EXPECT_DOUBLE_EQ(info->duration, c.duration) << c.what;
    EXPECT_EQ(info->bitrate, c.bitrate) << c.what;
    EXPECT_EQ(info->sample_rate, c.header.sample_rate);
    EXPECT_EQ(info->channels, c.header.channels);
    EXPECT_EQ(info->codec, "pcm_s16le");
    EXPECT_EQ(info->file_size, fs::file_size(path));
    // An error becomes -1, which matches no case and so fails the comparison.
    EXPECT_EQ(get_audio_duration(path).value_or(-1), c.duration) << c.what;
    EXPECT_EQ(line.rfind("  ✓ 使用 quorle-wav 读取 WAV 信息: 时长 ", 0), 0u) << line;
  }
}

TEST(WavInfo, RefusalsAndReaderErrors) {
  TempDir tmp;
  write_file(tmp / "zero_rate.wav", wav_bytes({1, 2, 0, 16, 4, "abcd"}));
  write_file(tmp / "zero_channels.wav", wav_bytes({1, 0, 16000, 16, 4, "abcd"}));
  write_file(tmp / "text.wav", "this is not a wav file at all");
  // A sound WAV under another extension: its refusal shows that the name decides, not the content.
  // "noext" is never created, yet gets the same refusal instead of a missing-file error.
  write_file(tmp / "good.wave", wav_bytes({1, 1, 16000, 16, 2, "ab"}));
  struct Case {
    std::string file, error;
  } cases[] = {
      {"zero_rate.wav", "WAV 读取失败: invalid sample rate: 0"},
      {"zero_channels.wav", "WAV 读取失败: invalid number of channels: 0"},
      {"text.wav", "WAV 读取失败: no RIFF tag found"},
      {"missing.wav", "WAV 读取失败: No such file or directory"},
      {"good.wave", "不支持的音频格式，仅支持 WAV 文件。文件: " + (tmp / "good.wave").string()},
      {"noext", "不支持的音频格式，仅支持 WAV 文件。文件: " + (tmp / "noext").string()},
  };
  for (const auto& c : cases) {
    auto info = read_wav_info((tmp / c.file).string());
    ASSERT_FALSE(info.ok()) << c.file;
    EXPECT_EQ(info.error(), c.error);
  }
}

TEST(AudioDuration, HeaderForWavFfprobeForTheRest) {
  TempDir tmp;
  // Makes 3.5 seconds of a mono sine; sox picks the format from the extension.
  const auto tone = [&](const std::string& name) {
    run_tool("sox", {"-n", "-r", "22050", "-c", "1", (tmp / name).string(), "synth", "3.5", "sine", "440"});
    return tmp / name;
  };
  tone("TALK.WAV");
  tone("tone.flac");
  run_tool("ffmpeg", {"-v", "error", "-i", tone("src.wav").string(), (tmp / "song.mp3").string()});
  fs::copy_file(tmp / "song.mp3", tmp / "fake.wav");  // an MP3 that calls itself WAV
  fs::copy_file(tmp / "TALK.WAV", tmp / "noext");
  for (const char* name : {"TALK.WAV", "tone.flac", "fake.wav", "noext", "song.mp3"}) {
    auto d = get_audio_duration(tmp / name);
    ASSERT_TRUE(d.ok()) << name << ": " << d.error();
    // MP3 frames and encoder padding make the length less exact, so the two MP3 files get a wider
    // margin, whatever their names say.
    EXPECT_NEAR(*d, 3.5, name == std::string("song.mp3") || name == std::string("fake.wav") ? 0.06 : 0.01) << name;
  }
  auto missing = get_audio_duration(tmp / "missing.flac");
  ASSERT_FALSE(missing.ok());
  // A missing file shows up as ffprobe's empty output failing to parse, not as a system error.
  EXPECT_EQ(missing.error(), "解析音频时长失败：cannot parse float from empty string");
}

TEST(AudioDuration, FfprobeOutputParsing) {
  // Whitespace around the number, an exponent and a leading plus are accepted; anything left after
  // the number, such as a unit, is refused.
  struct Case {
    std::string out;
    std::string error;  // empty: parses
    double value;
  } cases[] = {
      {"3.500000\n", "", 3.5},
      {"  1e2 \r\n", "", 100},
      {"+2.25", "", 2.25},
      {"", "解析音频时长失败：cannot parse float from empty string", 0},
      {"\n", "解析音频时长失败：cannot parse float from empty string", 0},
      {"N/A\n", "解析音频时长失败：invalid float literal", 0},
      {"3.5 s", "解析音频时长失败：invalid float literal", 0},
  };
  for (const auto& c : cases) {
    auto d = parse_ffprobe_duration(c.out);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << c.out;
      EXPECT_EQ(*d, c.value);
    } else {
      ASSERT_FALSE(d.ok()) << c.out;
      EXPECT_EQ(d.error(), c.error);
    }
  }
}

TEST(AudioMetadata, WavAndMp3ByExtensionOnly) {
  TempDir tmp;
  write_file(tmp / "Song.WAV", wav_bytes({1, 2, 48000, 16, 1920000, std::string(1920000, '\0')}));
  auto wav = read_audio_metadata((tmp / "Song.WAV").string(), "project");
  ASSERT_TRUE(wav.ok()) << wav.error();
  // The size is 1,920,000 bytes of sound plus a 44-byte header. Codec and bitrate differ here from
  // read_wav_info, which says "pcm_s16le" and computes the rate.
  EXPECT_EQ(
      quorle::json::dump(*wav),
      R"({"audio_name":"Song","bitrate":0,"channels":2,"codec":"wav","created_time":"","duration":10.0,"file_path":")" +
          (tmp / "Song.WAV").string() + R"(","file_size":1920044,"sample_rate":48000})");

  // Never created, and still no error: an MP3 gets zeros for length and size and fixed values for
  // rate and channels. Only the last extension is cut from the name.
  auto missing = read_audio_metadata((tmp / "clip.final.mp3").string());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ((*missing)["duration"], 0.0);
  EXPECT_EQ((*missing)["file_size"], 0);
  EXPECT_EQ((*missing)["audio_name"], "clip.final");
  EXPECT_EQ((*missing)["codec"], "mp3");
  EXPECT_EQ((*missing)["sample_rate"], 44100);
  EXPECT_EQ((*missing)["channels"], 2);

  // ".wav" is a file name without an extension, so the format in its message is empty.
  // "broken.wav" doesn't exist: a WAV, unlike an MP3, has to open.
  struct Refusal {
    std::string file, error;
  } refusals[] = {
      {"song.m4a", "Unsupported audio format: m4a"},
      {"noext", "Unsupported audio format: "},
      {".wav", "Unsupported audio format: "},
      {"broken.wav", "Failed to open WAV file: No such file or directory"},
  };
  for (const auto& r : refusals) {
    auto m = read_audio_metadata((tmp / r.file).string());
    ASSERT_FALSE(m.ok()) << r.file;
    EXPECT_EQ(m.error(), r.error);
  }
}

}  // namespace
