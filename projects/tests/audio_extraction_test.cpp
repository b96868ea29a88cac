/*
 * Checks how a video's sound becomes a 16 kHz mono WAV, first through the helpers for percent,
 * payload and file name, then through whole runs with real tools or an ffmpeg made to fail. The
 * helpers are driven by tables of input and exact answer. The runs share a fixture that gives each
 * test its own folder and records the progress steps. Where an earlier WAV must survive, it is put
 * under the name the extraction will use, the folder's contents are noted, and after the fault the
 * folder must match them.
 */
#include "projects/audio_extraction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/ffmpeg.h"
#include "platform/temp_files.h"
#include "testing/ffmpeg_stand_ins.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::testing::FfmpegFault;
using quorle::testing::folder_contents;
using quorle::testing::run_tool;
using quorle::testing::TempDir;
using quorle::testing::write_file;

// The percent is the time reached over the duration, held to 0 to 100: 2500000 microseconds are
// 2.5 s, a quarter of 10 s. In "00:01:xx" the minute still counts, so 60 s of 120 give 50. No
// answer, as opposed to 0, means that the line tells nothing: another key, N/A, an empty value, or
// a duration of 0 to divide by.
TEST(ExtractionProgress, PercentOfAProgressLine) {
  const struct {
    const char* line;
    double duration;
    std::optional<double> percent;
  } cases[] = {
      {"out_time=00:00:05.000000", 10, 50},
      {"out_time_us=2500000", 10, 25},
      {"out_time_ms=2500000", 10, 25},  // microseconds too, whatever the key says
      {"out_time_us= 2500000 ", 10, 25},
      {"out_time=00:01:xx", 120, 50},  // an unreadable part counts as 0
      {"out_time=00:00:30.000000", 10, 100},
      {"out_time=00:00:-1.000000", 10, 0},
      {"out_time_us=-5", 10, 0},
      {"out_time_us=N/A", 10, std::nullopt},
      {"out_time=N/A", 10, std::nullopt},
      {"out_time=05.000000", 10, std::nullopt},
      {"out_time_ms=", 10, std::nullopt},
      {"out_time_us=2500000", 0, std::nullopt},
      {"frame=12", 10, std::nullopt},
      {"progress=continue", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extraction_progress_percent(c.line, c.duration), c.percent) << c.line << " / " << c.duration;
  }
}

// The overall figure is (index + progress / 100) / total * 100: index 1 of 4 at 35 gives 1.35 / 4,
// or 33.75. A total of 0 counts as 1. The last case is 9 percent of a run laid onto the range 35
// to 50; its 36.35 is a float, and widening it to double brings out the digits 36.349998474121094.
TEST(ExtractionProgress, PayloadWidensSinglePrecisionAndSortsKeys) {
  const struct {
    std::uint64_t index, total;
    float progress;
    std::string text;
  } cases[] = {
      {1, 4, 35,
       R"({"current_file_index":1,"file_name":"a","file_progress":35.0,"overall_progress":33.75,"stage":"s","total_files":4})"},
      {1, 4, 42.5f,
       R"({"current_file_index":1,"file_name":"a","file_progress":42.5,"overall_progress":35.625,"stage":"s","total_files":4})"},
      {0, 0, 35.0f + 9.0f / 100.0f * 15.0f,
       R"({"current_file_index":0,"file_name":"a","file_progress":36.349998474121094,"overall_progress":36.349998474121094,"stage":"s","total_files":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorle::json::dump(extraction_progress_payload(c.index, c.total, "a", "s", c.progress)), c.text);
  }
}

// The display name stands in only for a stem that is missing, blank or not valid UTF-8. The stem
// ".." is none of these, so it is taken, loses its dots and ends as "video" although the name "x"
// was there.
TEST(ExtractionWavName, StemOrDisplayNameThenPathKey) {
  const struct {
    std::string path, name, head;
  } cases[] = {
      {"/v/My Clip.mp4", "x", "My Clip"},
      {"/v/...mp4", "x", "video"},  // the stem ".." loses its dots
      {"/v/a:b?.mp4", "x", "a_b_"},
      {"/v/ .x. .mp4", "x", "x"},
      {"/v/archive.tar.mp4", "x", "archive.tar"},
      {"/", " Talk ", "Talk"},
      {"/v/ \t.mp4", "Talk", "Talk"},
      {"/v/\xff.mp4", "Talk", "Talk"},
      {"/v/..", "", "video"},
  };
  for (const auto& c : cases) {
    // The key comes from the path and not from the head, so a test can work out the WAV's name
    // before the run and put an earlier file there.
    EXPECT_EQ(extraction_wav_file_name(c.path, c.name), c.head + "_audio_" + quorle::media::path_key(c.path) + ".wav")
        << c.path;
  }
}

// `steps` gathers what every run in a test reports and is not cleared in between, so the tests
// that check it make a single run.
struct Extraction : ::testing::Test {
  TempDir dir;
  std::vector<std::pair<std::string, float>> steps;
  StageProgress progress = [this](std::string_view stage, float p) { steps.emplace_back(stage, p); };

  // `what` picks the one property soxi prints: -r the rate, -c the channels, -b the bits, -e the
  // encoding, -D the seconds. The line end is cut so that the answer compares as plain text.
  std::string soxi(const char* what, const std::string& file) {
    std::string out = run_tool("soxi", {what, file});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
};

TEST_F(Extraction, SpeechBecomes16kMonoPcmWithProgress) {
  const std::string speech = (dir / "speech.wav").string();
  run_tool("flite", {"-t", "The quick brown fox jumps over the lazy dog near the river bank.", "-o", speech});
  // Neither of the two levels exists yet; the extraction has to make both.
  const std::string out_dir = (dir / "out" / "deeper").string();
  auto wav = extract_audio_from_video({speech, out_dir, "Speech"}, progress);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(*wav, out_dir + "/" + extraction_wav_file_name(speech, "Speech"));
  EXPECT_EQ(soxi("-r", *wav), "16000");
  EXPECT_EQ(soxi("-c", *wav), "1");
  EXPECT_EQ(soxi("-b", *wav), "16");
  EXPECT_EQ(soxi("-e", *wav), "Signed Integer PCM");
  // The lengths are compared in seconds and not in samples, because the source may have another
  // sample rate.
  EXPECT_NEAR(std::stod(soxi("-D", *wav)), std::stod(soxi("-D", speech)), 0.05);

  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front(), (std::pair<std::string, float>{"提取视频音频", 35}));
  EXPECT_EQ(steps.back(), (std::pair<std::string, float>{"视频音频提取完成", 50}));
  float last = 35;
  // The first and the last step are checked above. Those between must never go back and must stay
  // within 35 to 50.
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
    EXPECT_EQ(steps[i].first, "提取视频音频");
    EXPECT_GE(steps[i].second, last);
    EXPECT_LE(steps[i].second, 50);
    last = steps[i].second;
  }
  EXPECT_GT(last, 49);  // ffmpeg's last progress block reaches about the end
}

// Another user who made the private run folder's name first stops no
// extraction: ffmpeg is handed its output as a name in the folder of our own
// that the runs settle on instead, never one in theirs.
TEST_F(Extraction, RunsWhenAnotherUserTookTheRunFolderName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string speech = (dir / "speech.wav").string();
  run_tool("flite", {"-t", "Nobody blocks this.", "-o", speech});
  // ffmpeg as it is, telling the test the output it was handed.
  const fs::path told = dir / "output-argument", wrapper = dir / "ffmpeg-telling";
  // The loop leaves `last` at the final argument, the place where ffmpeg is given its output. exec
  // then puts the real ffmpeg in the script's place, so its messages and exit status reach the
  // caller unchanged.
  quorle::testing::write_script(wrapper, "#!/bin/sh\nfor last; do :; done\nprintf '%s' \"$last\" > '" + told.string() +
                                             "'\nexec ffmpeg \"$@\"\n");
  quorle::testing::ScopedEnv ffmpeg("QUORLE_FFMPEG_PATH", wrapper.string());
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "their link" : "their folder");
    const fs::path shared = dir / (as_link ? "shared-link" : "shared-folder");
    const quorle::testing::TempNameTaken taken(shared, 65534, as_link);
    auto wav = extract_audio_from_video({speech, (shared / "out").string(), "Speech"}, progress);
    ASSERT_TRUE(wav.ok()) << wav.error();
    EXPECT_EQ(soxi("-r", *wav), "16000");
    auto base = quorle::platform::private_temp_base();
    ASSERT_TRUE(base.ok()) << base.error();
    // quorle-<uid> is the name the other user holds, so the runs must have settled on a different
    // one.
    EXPECT_NE(*base, shared / ("quorle-" + std::to_string(::getuid())));
    const std::string handed = quorle::testing::read_file(told);
    // ffmpeg reads "file:" as the protocol and takes the rest as a plain path, even when it holds
    // a colon.
    EXPECT_TRUE(handed.starts_with("file:" + base->string() + "/")) << handed;
    EXPECT_TRUE(handed.ends_with(".wav")) << handed;
    EXPECT_TRUE(fs::is_empty(taken.theirs()));
  }
}

TEST_F(Extraction, FailedRunAnswersFfmpegsLinesAndNoEndStep) {
  write_file(dir / "x.mp4", "plain text, not a video");
  auto wav = extract_audio_from_video({(dir / "x.mp4").string(), dir.path().string(), "x"}, progress);
  ASSERT_FALSE(wav.ok());
  EXPECT_EQ(wav.error().rfind("提取音频失败\n", 0), 0u) << wav.error();
  EXPECT_NE(wav.error().find("Invalid data found when processing input"), std::string::npos) << wav.error();
  EXPECT_EQ(wav.error().back() == '\n', false);
  // A failed run reports its start only; the step at 50 is kept for a WAV that is really there.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, float>>{{"提取视频音频", 35}}));
  EXPECT_FALSE(fs::exists(dir / extraction_wav_file_name((dir / "x.mp4").string(), "x")));
}

// An earlier extraction stays byte for byte, with nothing beside it, whatever
// keeps the new one from being whole.
TEST_F(Extraction, AFailedRunKeepsTheEarlierWav) {
  const fs::path video = dir / "clip.mp4", bin = dir / "bin", out_dir = dir / "out";
  quorle::testing::make_test_video(video, {.seconds = 3, .width = 64, .height = 48});
  fs::create_directories(bin);
  fs::create_directories(out_dir);
  const fs::path earlier = out_dir / extraction_wav_file_name(video.string(), "clip");
  // 16000 samples at 16 kHz last one second, so this WAV cannot pass for the three-second one
  // expected at the end.
  quorle::testing::write_wav_16k(earlier, std::vector<std::int16_t>(16000, 7));
  const auto before = folder_contents(out_dir);
  struct Case {
    const char* name;
    FfmpegFault fault;
    std::string error;  // how the answer begins
  } cases[] = {
      {"no ffmpeg", FfmpegFault::Missing, "FFmpeg not found"},
      {"exit 1", FfmpegFault::ExitsWithError, "提取音频失败\nConversion failed!"},
      {"killed half way", FfmpegFault::KilledHalfWay, "提取音频失败: FFmpeg 被信号 9 终止"},
      {"exit 0 without a file", FfmpegFault::ExitsWithoutFile, "提取音频失败: 未生成音频文件"},
      {"random bytes", FfmpegFault::RandomBytes, "提取音频失败: no RIFF tag found"},
      {"cut short", FfmpegFault::CutShort, "提取音频失败: the audio lasts 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorle::testing::ScopedFfmpegStandIn ffmpeg(bin, c.fault);
    auto wav = extract_audio_from_video({video.string(), out_dir.string(), "clip"}, progress);
    ASSERT_FALSE(wav.ok());
    EXPECT_EQ(wav.error().rfind(c.error, 0), 0u) << wav.error();
    EXPECT_EQ(folder_contents(out_dir), before);
  }
  auto wav = extract_audio_from_video({video.string(), out_dir.string(), "clip"}, progress);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_NEAR(std::stod(soxi("-D", *wav)), 3, 0.1);
  EXPECT_EQ(folder_contents(out_dir).size(), 1u);  // no temporary file beside it
}

// Without ffprobe, the length an extraction is held to comes from the video's
// own boxes or from what ffmpeg printed reading it (a Matroska stream's own
// length, whose sound may end before its picture); where nothing tells it,
// the extraction fails saying so. Either way a cut-off WAV replaces nothing.
TEST_F(Extraction, WithoutFfprobeACutOffWavStillReplacesNothing) {
  const fs::path mp4 = dir / "clip.mp4", mkv = dir / "clip.mkv", short_sound = dir / "short_sound.mkv",
                 out_dir = dir / "out";
  quorle::testing::make_test_video(mp4, {.seconds = 3, .width = 64, .height = 48});
  // The streams are copied as they are; only the container changes, to one without MP4 boxes to
  // read a length from.
  run_tool("ffmpeg", {"-v", "error", "-y", "-i", mp4.string(), "-c", "copy", mkv.string()});
  // The picture lasts 30 s and the sound 29 s, so holding the WAV to the picture's length would
  // refuse a whole extraction. AAC is stored in whole frames of 1024 samples, which is why the
  // source's sound is reported as 29.02 s.
  run_tool("ffmpeg", {"-v",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=64x48:rate=10:duration=30",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=44100:duration=29",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      short_sound.string()});
  fs::create_directories(out_dir);
  const struct {
    const char* name;
    fs::path video;
    // "-t" cuts the output short and "-v error" keeps ffmpeg from printing the input's length.
    // With both, the MP4 still has its boxes, while the Matroska file has nothing left to tell its
    // length.
    std::string ffmpeg_options;
    std::string error;  // how the answer begins; empty for a good extraction
    double seconds;     // of a good extraction
  } cases[] = {
      {"length from the boxes", mp4, "-v error -t 0.5", "提取音频失败: the audio lasts 0.50 s", 0},
      {"length from ffmpeg's report", mkv, "-t 0.5", "提取音频失败: the audio lasts 0.50 s", 0},
      {"no length anywhere", mkv, "-v error -t 0.5", "提取音频失败: 无法检查提取的音频: 视频音轨的时长未知", 0},
      {"a whole extraction, length from the report", mkv, "", "", 3},
      {"sound a second shorter than the picture", short_sound, "", "", 29},
      {"that sound cut a second short", short_sound, "-t 28",
       "提取音频失败: the audio lasts 28.00 s where the source's lasts 29.02 s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case: a good extraction replaces it, and the case after it may use the
    // same video and so the same name.
    const fs::path earlier = out_dir / extraction_wav_file_name(c.video.string(), "clip");
    quorle::testing::write_wav_16k(earlier, std::vector<std::int16_t>(16000, 7));
    const auto before = folder_contents(out_dir);
    auto wav = [&] {
      quorle::testing::ScopedFfmpegWithoutFfprobe ffmpeg(dir / "bin", c.ffmpeg_options);
      return extract_audio_from_video({c.video.string(), out_dir.string(), "clip"}, progress);
    }();
    if (c.error.empty()) {
      ASSERT_TRUE(wav.ok()) << wav.error();
      EXPECT_NEAR(std::stod(soxi("-D", *wav)), c.seconds, 0.1);
      continue;
    }
    ASSERT_FALSE(wav.ok());
    EXPECT_EQ(wav.error().rfind(c.error, 0), 0u) << wav.error();
    EXPECT_EQ(folder_contents(out_dir), before);
  }
}

TEST_F(Extraction, AFullOrReadOnlyDiskKeepsTheEarlierWav) {
  // Ten seconds of 16-bit mono at 16 kHz take 320000 bytes, more than the 262144 of this disk,
  // while the one-second earlier WAV of about 32 kB fits.
  quorle::testing::SmallDisk disk(256 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const fs::path video = dir / "clip.mp4";
  quorle::testing::make_test_video(video, {.seconds = 10, .width = 64, .height = 48});
  quorle::testing::write_wav_16k(disk / extraction_wav_file_name(video.string(), "clip"),
                                 std::vector<std::int16_t>(16000, 7));
  for (const auto& c : disk.refusals()) {
    SCOPED_TRACE(c.name);
    c.begin();
    // Noted after begin(), so that whatever begin() itself leaves on the disk is not taken for a
    // trace of the extraction.
    const auto before = folder_contents(disk.path());
    auto wav = extract_audio_from_video({video.string(), disk.path().string(), "clip"}, progress);
    ASSERT_FALSE(wav.ok());
    // The disk's own words, not ffmpeg's or the video's.
    EXPECT_EQ(wav.error(),
              std::string(c.name) == "full"
                  ? "提取音频失败: 写入输出文件失败（磁盘空间不足？）: No space left on device (os error 28)"
                  : "提取音频失败: 准备输出文件失败: Read-only file system (os error 30)");
    EXPECT_EQ(folder_contents(disk.path()), before);
    c.end();
  }
}

}  // namespace
