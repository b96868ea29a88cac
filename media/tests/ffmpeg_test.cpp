/*
 * Checks how ffmpeg is run and its printed report read: durations parsed from its text, file names
 * derived from a hash of the source path, and the two ways of turning media into recognition
 * audio. Parsers and hashes are tested on plain strings. A shell script then stands in for ffmpeg,
 * steered by environment variables, to pin the arguments, logs, error texts and cleanup. The last
 * tests use the real ffmpeg on generated media, also with a temporary folder too small for the
 * result.
 */
#include "media/ffmpeg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "media/wav.h"
#include "platform/temp_files.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace fs = std::filesystem;
using namespace quorle::media;
using quorle::testing::read_file;
using quorle::testing::run_tool;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_script;

namespace {

// Hours, minutes and seconds need no leading zeros: 1:2:3.5 is 3600 + 120 + 3.5 = 3723.5. An
// unreadable hour field counts as 0, so xx:01:10.00 is 70. A line with N/A is passed over and the
// next usable one taken, which gives 2 and not 9 in the fifth case.
TEST(ParseFfmpegDuration, ReadsTheFirstUsableDurationLine) {
  struct Case {
    std::string stderr_text;
    std::optional<double> expected;
  } cases[] = {
      {"Input #0, wav\n  Duration: 00:01:23.45, start: 0.000000, bitrate: 1411 kb/s\n", 83.45},
      {"  Duration: 1:2:3.5, start: 0\n", 3723.5},
      {"  Duration: xx:01:10.00, start: 0\n", 70},
      {"  Duration: N/A, bitrate: N/A\n", std::nullopt},
      {"  Duration: N/A, bitrate: N/A\r\n  Duration: 00:00:02.00, start: 0\r\n  Duration: 00:00:09.00\n", 2},
      {"  Duration: 00:00:03.50", 3.5},  // last line without a line feed
      {"  Duration: 00:00:04.00 Duration: 00:00:07.00\n", 4},
      {"no duration here\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse_ffmpeg_duration(c.stderr_text);
    ASSERT_EQ(d.has_value(), c.expected.has_value()) << c.stderr_text;
    if (d) {
      EXPECT_NEAR(*d, *c.expected, 1e-9) << c.stderr_text;
    }
  }
}

// ffmpeg's report of an input (as printed reading a Matroska file), for the
// sound stream's own length; the output's copied tags and other inputs do not count.
TEST(ParseFfmpegAudioStreamDuration, ReadsTheFirstSoundStreamOfTheInput) {
  // This part holds two wrong answers: the container's 30.02 and the video stream's tag of 30.023.
  // A parser that took the first DURATION it met would return the latter.
  const std::string head =
      "Input #0, matroska,webm, from 'file:v.mkv':\n"
      "  Metadata:\n"
      "    ENCODER         : Lavf59.27.100\n"
      "  Duration: 00:00:30.02, start: 0.000000, bitrate: 107 kb/s\n"
      "  Stream #0:0: Video: h264 (Constrained Baseline), yuv420p, 64x48, 10 fps\n"
      "    Metadata:\n"
      "      DURATION        : 00:00:30.023000000\n";
  // The output section has a sound stream and a length of its own, 12 s, which must not be taken
  // for the input's.
  const std::string output =
      "Stream mapping:\n"
      "  Stream #0:1 -> #0:0 (aac (native) -> pcm_s16le (native))\n"
      "Output #0, wav, to 'file:o.wav':\n"
      "  Stream #0:0: Audio: pcm_s16le, 16000 Hz, mono, s16, 256 kb/s\n"
      "    Metadata:\n"
      "      DURATION        : 00:00:12.000000000\n";
  const auto audio = [](const std::string& label, const std::string& tags) {
    return "  Stream #0:" + label + ": Audio: aac (LC), 44100 Hz, mono, fltp\n    Metadata:\n" + tags;
  };
  const std::string tagged = "      DURATION        : 00:00:29.023000000\n";
  // Only the first sound stream of the first input is asked. When it names no length, or one that
  // cannot be read, there is no result, even if a later stream has one; a guess from another
  // stream could be wrong for this sound.
  const struct {
    const char* name;
    std::string report;
    std::optional<double> seconds;
  } cases[] = {
      {"the sound's own length", head + audio("1", "      ENCODER         : Lavc59.37.100 aac\n" + tagged) + output,
       29.023},
      {"a stream with a language, lines ending in CR LF", head + audio("1(eng)", "      DURATION : 0:0:29.5\r\n"), 29.5},
      {"the first sound stream names none", head + audio("1", "      ENCODER : x\n") + audio("2", tagged) + output,
       std::nullopt},
      {"only the output names one", head + audio("1", "") + output, std::nullopt},
      {"an unreadable length", head + audio("1", "      DURATION        : N/A\n"), std::nullopt},
      {"a look-alike key", head + audio("1", "      DURATION_X      : 00:00:29.0\n"), std::nullopt},
      {"a second input's sound", head + "Input #1, matroska,webm, from 'file:b.mkv':\n" + audio("1", tagged),
       std::nullopt},
      {"no input at all", audio("1", tagged), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seconds = parse_ffmpeg_audio_stream_duration(c.report);
    // Stops the test here on a mismatch, so that the expected value read below is known to be
    // there.
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (seconds) {
      EXPECT_NEAR(*seconds, *c.seconds, 1e-9);
    }
  }
}

TEST(PathHash, MatchesSipHash13OfTheTextAndItsEndMarker) {
  // A fixed value, because the hash becomes part of file names: a change in the algorithm or its
  // keys would give the same source another name.
  EXPECT_EQ(path_hash("abc"), "ef09e0f4895a251d");
  EXPECT_NE(path_hash("/Media/a.mp4"), path_hash("/media/a.mp4"));
  // Names carry no leading zeros: every digit string is 1 to 16 long.
  for (const char* s : {"", "a", "/tmp/x.wav", "a path long enough to span several sip blocks.mp4"}) {
    auto h = path_hash(s);
    EXPECT_TRUE(h.size() >= 1 && h.size() <= 16 && h.front() != '0') << s;
    // The hash covers the text and one closing 0xff byte. Reading the digits back as hexadecimal
    // must give the same 64-bit number.
    EXPECT_EQ(std::stoull(h, nullptr, 16), siphash13(std::string(s) + '\xff'));
  }
}

TEST(PathKey, IsThePathHashPaddedToSixteenDigits) {
  EXPECT_EQ(path_key("abc"), "ef09e0f4895a251d");
  // The first name of the series whose hash has a leading zero digit.
  std::string s;
  // The top four bits are the first of the sixteen digits. Only a path where they are 0 can show
  // the difference between the padded key and the plain hash; about one in sixteen qualifies, so
  // the search is short.
  for (int i = 0;; ++i) {
    s = "/media/clip" + std::to_string(i) + ".mp4";
    if (siphash13(s + '\xff') >> 60 == 0) break;
  }
  EXPECT_EQ(path_key(s), std::string(16 - path_hash(s).size(), '0') + path_hash(s));
}

// A stand-in ffmpeg that records its arguments (one per NUL) and writes
// $FAKE_CONTENT into its last argument.
class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty loop leaves the last argument in $last, and the file: prefix is cut off to get a
    // path the shell can write to. The file is written whatever the exit code, so a failing run
    // leaves something to clean up. The argument log is overwritten on each run.
    write_script(tmp / "ffmpeg",
                 "#!/bin/sh\n"
                 "printf '%s\\0' \"$@\" > \"$FAKE_LOG\"\n"
                 "for last; do :; done\n"
                 "printf '%s' \"$FAKE_CONTENT\" > \"${last#file:}\"\n"
                 "echo 'said on stdout'\n"
                 "printf 'fake error\\n' >&2\n"
                 "exit ${FAKE_EXIT:-0}\n");
  }
  std::vector<std::string> recorded() const {
    std::string raw = read_file(tmp / "log");
    std::vector<std::string> args;
    // Arguments are split at NUL, the one byte they cannot contain, so spaces, quotes and line
    // feeds inside them survive. An empty argument is kept as an empty string.
    for (std::size_t at = 0, nul; (nul = raw.find('\0', at)) != std::string::npos; at = nul + 1) {
      args.push_back(raw.substr(at, nul - at));
    }
    return args;
  }
  // Must stay above the variables below, which are built from its path; members are set up in the
  // order they are declared.
  TempDir tmp;
  // Moves the private temporary folder into the scratch folder, so the tests can check its whole
  // content.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv ffmpeg{"QUORLE_FFMPEG_PATH", (tmp / "ffmpeg").string()};
  ScopedEnv log{"FAKE_LOG", (tmp / "log").string()};
};

TEST_F(FakeFfmpeg, BothVariantsPassTheirArgumentsAndReplaceTheirFile) {
  const std::string source = (tmp / "my clip 'é'.mp4").string();
  const fs::path priv = *quorle::platform::private_temp_dir();
  struct Variant {
    quorle::Result<std::string> (*run)(const std::string&);
    std::string prefix, log_first, log_last;
  } variants[] = {
      {normalize_audio_for_asr, "quorle_normalize_sidecar_", "[NORMALIZE] 使用 FFmpeg sidecar\n",
       "[NORMALIZE] ✓ 音频标准化完成\n"},
      {normalize_audio, "quorle_normalize_cli_", "[NORMALIZE-CLI] ✓ 音频标准化完成\n",
       "[NORMALIZE-CLI] ✓ 音频标准化完成\n"},
  };
  for (const auto& v : variants) {
    // The name depends only on the variant's prefix and the source path, so a second run on the
    // same source aims at the same file.
    const std::string out = (priv / (v.prefix + path_hash(source) + ".wav")).string();
    // Two runs with different content show that the earlier result is replaced, not reused or
    // added to.
    for (const char* content : {"first", "second"}) {
      ScopedEnv c("FAKE_CONTENT", std::string(content));
      testing::internal::CaptureStderr();
      auto r = v.run(source);
      std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, out);
      EXPECT_EQ(read_file(out), content);
      EXPECT_EQ(err.substr(0, v.log_first.size()), v.log_first);
      EXPECT_EQ(err.substr(err.size() - v.log_last.size()), v.log_last);
    }
    // The log holds the last run only. Both variants must pass the same arguments, apart from the
    // output name. The file: prefix keeps ffmpeg from taking a name with a colon for a protocol,
    // and the whitelist limits it to local files.
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"-protocol_whitelist", "file", "-i", "file:" + source, "-af",
                                        "highpass=f=200,lowpass=f=4000,dynaudnorm=f=10:g=5,pan=mono|c0=0.5*c0+0.5*c1",
                                        "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-y", "file:" + out}));
  }
}

TEST_F(FakeFfmpeg, AFailedRunReturnsFfmpegsErrorAndLogsBothOutputs) {
  ScopedEnv exit_code("FAKE_EXIT", std::string("1"));
  for (auto run : {normalize_audio_for_asr, normalize_audio}) {
    testing::internal::CaptureStderr();
    auto r = run((tmp / "in.mp4").string());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    // Its error lines and the file it wrote first, then all it printed.
    EXPECT_TRUE(r.error().starts_with("FFmpeg 标准化失败: fake error（输出文件: " +
                                      (*quorle::platform::private_temp_dir()).string() + "/quorle_normalize_"))
        << r.error();
    EXPECT_TRUE(r.error().ends_with(".wav）\nfake error\n")) << r.error();
    EXPECT_NE(err.find("FFmpeg 失败\nstdout: said on stdout\nstderr: fake error\n"), std::string::npos) << err;
  }
  // What the failed runs half wrote is gone.
  EXPECT_TRUE(fs::is_empty(*quorle::platform::private_temp_dir()));
}

TEST_F(FakeFfmpeg, RunnerCollectsOutputAndDoesNotTreatFailureAsError) {
  ScopedEnv exit_code("FAKE_EXIT", std::string("2"));
  ScopedEnv c("FAKE_CONTENT", std::string("x"));
  // The result itself fails only when the program cannot be run; an exit code of 2 comes back as a
  // normal result with success false, and the caller decides. The arguments pass through
  // unchanged, with nothing added.
  auto r = run_ffmpeg_sidecar({"a b", "中文", (tmp / "o").string()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stdout_text, "said on stdout\n");
  EXPECT_EQ(r->stderr_text, "fake error\n");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"a b", "中文", (tmp / "o").string()}));
}

TEST_F(FakeFfmpeg, WithoutFfmpegBothVariantsSayWhy) {
  // With the variable gone, PATH naming a folder that does not exist and the script removed, no
  // place is left to find it.
  ScopedEnv gone("QUORLE_FFMPEG_PATH", nullptr);
  ScopedEnv path("PATH", tmp.path().string() + "/nothing");
  fs::remove(tmp / "ffmpeg");
  testing::internal::CaptureStderr();
  auto a = normalize_audio_for_asr("x.mp4");
  auto b = normalize_audio("x.mp4");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  // Only the start is compared, since the rest of the message names the test program's own folder.
  // One variant puts its own heading before the search's error, the other returns that error as it
  // is.
  EXPECT_EQ(a.error().rfind("创建 FFmpeg sidecar 失败: FFmpeg binary not found in any candidate location.", 0), 0u);
  EXPECT_EQ(b.error().rfind("FFmpeg binary not found in any candidate location.", 0), 0u);
}

// The real thing: speech muxed into an MP4 comes out as 16 kHz mono s16.
TEST(Normalize, TurnsAnMp4WithSpeechIntoRecognitionAudio) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  run_tool("espeak-ng", {"-w", (tmp / "speech.wav").string(), "the quick brown fox jumps over the lazy dog"});
  // The colour source has no end, so -shortest is what stops the run when the speech is over. The
  // sound is made stereo to give the downmix two channels to work on.
  run_tool("ffmpeg",
           {"-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=160x120:r=10", "-i", (tmp / "speech.wav").string(),
            "-shortest", "-c:v", "libx264", "-c:a", "aac", "-ac", "2", (tmp / "talk.mp4").string()});
  const std::string source = (tmp / "talk.mp4").string();
  testing::internal::CaptureStderr();
  auto out = normalize_audio(source);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(fs::path(*out).filename(), "quorle_normalize_cli_" + path_hash(source) + ".wav");
  auto wav = WavReader::open(*out);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->spec().sample_rate, 16000u);
  EXPECT_EQ(wav->spec().channels, 1);
  EXPECT_EQ(wav->spec().bits_per_sample, 16);
  EXPECT_EQ(wav->spec().format, SampleFormat::Int);
  auto speech = WavReader::open(tmp / "speech.wav");
  // With one channel, the number of samples divided by the rate is the length in seconds; each
  // file is divided by its own rate. The tolerance leaves room for AAC, which codes sound in whole
  // frames.
  const double seconds = wav->len() / 16000.0, expected = speech->len() / double(speech->spec().sample_rate);
  EXPECT_NEAR(seconds, expected, 0.1);
}

// A full temporary folder: the message names the disk's words and the file
// first, not ffmpeg's banner, whether ffmpeg fails or exits 0 with its file cut off.
TEST(Normalize, AFullTemporaryFolderIsNamedFirst) {
  TempDir tmp;
  run_tool("sox", {"-n", "-r", "44100", "-c", "2", (tmp / "talk.wav").string(), "synth", "20", "sine", "440"});
  // Twenty seconds at 16000 samples of 2 bytes are 640000 bytes, while the disk holds 262144 at
  // most, so it fills after about 8 s of output. The source lies outside it and stays readable.
  quorle::testing::SmallDisk disk(256 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  ScopedEnv tmpdir("TMPDIR", disk.path().string());
  for (auto run : {normalize_audio_for_asr, normalize_audio}) {
    testing::internal::CaptureStderr();
    auto out = run((tmp / "talk.wav").string());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.ok());
    // Only the first line is checked for the reason and the path, because that is the part a
    // reader sees before the long log.
    const std::string first = out.error().substr(0, out.error().find('\n'));
    EXPECT_TRUE(first.starts_with("FFmpeg 标准化失败: ")) << first;
    EXPECT_NE(first.find("No space left on device"), std::string::npos) << first;
    EXPECT_NE(first.find("（输出文件: " + disk.path().string() + "/"), std::string::npos) << first;
    EXPECT_NE(out.error().find("ffmpeg version"), std::string::npos);  // the whole log after it
  }
}

// The input opens without trouble but has no sound to map, so the failure comes from ffmpeg itself
// and its own words must reach the caller.
TEST(Normalize, AVideoWithoutAudioFailsWithFfmpegsMessage) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  run_tool("ffmpeg",
           {"-v", "error", "-f", "lavfi", "-i", "color=s=64x64:d=1", "-c:v", "libx264", (tmp / "silent.mp4").string()});
  testing::internal::CaptureStderr();
  auto out = normalize_audio_for_asr((tmp / "silent.mp4").string());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("FFmpeg 标准化失败: ", 0), 0u);
  EXPECT_NE(out.error().find("does not contain any stream"), std::string::npos) << out.error();
  EXPECT_NE(log.find("stderr: "), std::string::npos);
}

TEST(ProbeMediaDuration, ReadsWhatFfmpegPrints) {
  TempDir tmp;
  run_tool("sox", {"-n", "-r", "44100", "-c", "2", (tmp / "tone.flac").string(), "synth", "3.5", "sine", "440"});
  auto d = probe_media_duration((tmp / "tone.flac").string());
  ASSERT_TRUE(d.ok()) << d.error();
  // ffmpeg prints a duration with two decimals, so a closer match than 0.01 cannot be asked for.
  EXPECT_NEAR(*d, 3.5, 0.01);

  auto missing = probe_media_duration((tmp / "missing.mp4").string());
  ASSERT_FALSE(missing.ok());
  // A missing file is not told apart: ffmpeg prints no duration for it, and that is what the error
  // says.
  EXPECT_EQ(missing.error(), "无法从 FFmpeg 输出中解析时长");
  // The byte 0xff never occurs in valid UTF-8, so this path gets an error of its own, about
  // converting the path and not about the duration.
  EXPECT_EQ(probe_media_duration("bad\xff.mp4").error(), "路径转换失败");
}

}  // namespace
