// The timeline transcription run, in-process: local runs on the stand-in engine,
// online runs against the stand-in service, real ffmpeg on clips made here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "cli/cli.h"
#include "media/audio_info.h"
#include "records/json.h"
#include "testing/fake_engine.h"
#include "testing/ffmpeg_stand_ins.h"
#include "testing/fixtures.h"
#include "testing/online_service.h"
#include "testing/small_disk.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeOnlineService;

const fs::path kGolden = fs::path(QUORLE_SOURCE_DIR) / "cli" / "tests" / "golden";

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at every position and the loop would
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Every line of the golden file (<dir> standing for `dir`) shows up in `out`, in
// that order; other lines (the pipelines' own) may come in between.
void expect_lines_in_order(const std::string& out, const fs::path& golden, const fs::path& dir) {
  std::ifstream in(golden);
  std::string want;
  std::size_t from = 0;
  while (std::getline(in, want)) {
    want = replace_all(want, "<dir>", dir.string());
    // The newlines on both sides make this a whole-line match, so a wanted line that is merely
    // part of a longer printed line does not count.
    const std::string needle = "\n" + want + "\n";
    // The newline put before the output lets its very first line match too. Offsets in `from` and
    // `at` therefore count in this prefixed string, one more than in `out`.
    const auto at = ("\n" + out).find(needle, from);
    // ASSERT returns from this helper only; the calling test is marked failed but goes on with its
    // next statement.
    ASSERT_NE(at, std::string::npos) << "missing after byte " << from << ": " << want << "\n--- output:\n" << out;
    // Steps back onto the needle's closing newline, which is also the opening newline of the next
    // line. For output "a\nb\n", "a" matches at 0 with a needle of 3 bytes, so `from` becomes 2,
    // just where "\nb\n" begins.
    from = at + needle.size() - 1;
  }
}

// An 8-bit mono WAV: long durations in little space.
void write_wav_8bit(const fs::path& path, std::uint32_t rate, std::uint32_t samples) {
  // Appends the low `n` bytes of `v`, lowest first, as RIFF wants its numbers: le(h, 16, 4) gives
  // 10 00 00 00.
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string h = "RIFF";
  // The RIFF size counts all that follows this field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data header make 36, plus one byte per sample.
  le(h, 36 + samples, 4);
  h += "WAVEfmt ";
  // In order: the fmt body's length, PCM, one channel, sample rate, byte rate, block size, bits
  // per sample. One byte per sample in one channel makes the byte rate equal to the sample rate.
  le(h, 16, 4), le(h, 1, 2), le(h, 1, 2), le(h, rate, 4), le(h, rate, 4), le(h, 1, 2), le(h, 8, 2);
  h += "data";
  le(h, samples, 4);
  // Unsigned 8-bit samples are centred on 0x80, so this is silence; zero bytes would be a signal
  // at full negative swing.
  testing::write_file(path, h + std::string(samples, '\x80'));
}

class TimelineRun : public ::testing::Test {
 public:
  // The body runs once all members below are set up, so the folders and environment already exist
  // as paths here. The `out` folder is left out on purpose of the list: a run given the default
  // request has to create it.
  TimelineRun() {
    for (const char* d : {"home/Documents/quorle/models", "data/com.quorle", "tmp", "media", "projects/P1"})
      fs::create_directories(tmp_.path() / d);
    testing::write_file(models_ / "qwen3-asr-0.6b-q8_0.gguf", "model");
    testing::write_file(models_ / "firered-vad.gguf", "vad");
    write_app_json(true, true);
    // The engine's statistics are reached through free functions, not through the fixture, so they
    // are cleared here before a test reads them.
    testing::reset_fake_engine_stats();
  }

  // Writes the whole file anew, so a later call undoes an earlier one. A false flag leaves its key
  // out altogether instead of writing null or an empty value.
  void write_app_json(bool logged_in, bool with_project) {
    Json app = Json::object();
    if (logged_in) app["user_session"] = {{"user", {{"key", " user-key "}}}};
    if (with_project) app["app_config"] = {{"currentProject", project_.string()}};
    testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json", json::dump(app));
  }

  // Correction is off so that only tests about it go through that step. Fields not set here keep
  // the defaults of CliTranscribeRequest.
  CliTranscribeRequest request(const fs::path& audio) {
    CliTranscribeRequest r;
    r.name = "T1";
    r.audio_file_path = audio.string();
    r.output = (tmp_.path() / "out").string();
    r.enable_ai_correction = false;
    return r;
  }

  struct Run {
    Result<CliTranscribeOutcome> outcome;
    std::string out;
  };
  Run run(const CliTranscribeRequest& r) {
    ::testing::internal::CaptureStdout();
    // The outcome is stored first because GetCapturedStdout ends the capture: it may be called
    // only once the run has printed everything.
    auto outcome = run_cli_on_runtime(r);
    return {std::move(outcome), ::testing::internal::GetCapturedStdout()};
  }

  // An MP4 of tone bursts the stand-in engine names.
  fs::path tone_video(const std::string& name, const std::vector<double>& hz) {
    // The same WAV is overwritten by each call; the MP4 holds its own encoded copy of the sound,
    // so videos made earlier are unaffected.
    const fs::path wav = tmp_.path() / "media" / "bursts.wav";
    testing::write_tone_bursts(wav, hz, 1.0, 2.5);
    const fs::path mp4 = tmp_.path() / "media" / name;
    // The lavfi colour source has no end of its own; -shortest stops the file where the WAV ends.
    // Tiny frames at 5 per second keep the encoding cheap.
    testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=5", "-i",
                                 wav.string(), "-shortest", "-c:v", "libx264", "-c:a", "aac", mp4.string()});
    return mp4;
  }

  // Reads the file again on every call, so it shows the state after the latest run. The file must
  // exist and parse, since the result is dereferenced unchecked; callers copy out the parts they
  // keep because the returned value is a temporary.
  Json cli_result() const { return *json::parse(testing::read_file(project_ / "cli_result.json")); }

  // The order of these members matters: the paths and variables below are built from tmp_, and two
  // of them from service_.url(). Destruction goes the other way, so the environment members end
  // before the service and the folder they point to.
  testing::TempDir tmp_;
  fs::path models_ = tmp_.path() / "home" / "Documents" / "quorle" / "models";
  fs::path project_ = tmp_.path() / "projects" / "P1";
  FakeOnlineService service_;
  testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  testing::ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "tmp").string()};
  testing::ScopedEnv api_{"API_URL", service_.url()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", service_.url()};
  testing::ScopedEnv vad_{"QUORLE_FIRERED_VAD_MODEL_PATH", (models_ / "firered-vad.gguf").string()};
  // Given no value here because the run itself is expected to fill it in: the first test looks for
  // the models folder in it afterwards.
  testing::ScopedEnv model_dir_{"QORLE_MODEL_DIR", nullptr};
  testing::ScopedEnv ffmpeg_{"QUORLE_FFMPEG_PATH", nullptr};
  testing::ScopedFakeEngine fake_;
};

TEST_F(TimelineRun, LocalVideoIsExtractedTranscribedAndStored) {
  // The upper-case extension also checks that "Scene.MP4" is taken for a video and that its stem
  // is kept as is for Scene.wav and Scene.srt.
  const fs::path video = tone_video("Scene.MP4", {400, 600});
  auto r = run(request(video));
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error() << "\n" << r.out;
  expect_lines_in_order(r.out, kGolden / "local_run.txt", tmp_.path());
  EXPECT_EQ(r.outcome->segment_count, 2u);
  EXPECT_EQ(r.outcome->srt_path, (tmp_.path() / "out" / "Scene.srt").string());
  EXPECT_EQ(testing::read_file(tmp_.path() / "out" / "Scene.srt"), testing::read_file(kGolden / "local_run.srt"));
  EXPECT_EQ(std::getenv("QORLE_MODEL_DIR"), models_.string());

  auto wav = media::read_wav_info((tmp_.path() / "out" / "Scene.wav").string());
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->sample_rate, 16000u);
  EXPECT_EQ(wav->channels, 1u);

  // The project keeps the extracted audio with the run's segments.
  const Json entry = cli_result()["mediaFiles"].at(0);
  EXPECT_EQ(entry["path"], (tmp_.path() / "out" / "Scene.wav").string());
  EXPECT_EQ(entry["timeline_name"], "T1");
  EXPECT_EQ(entry["lang"], "zh");
  EXPECT_EQ(entry["segments"].size(), 2u);
  EXPECT_EQ(cli_result()["mediaFiles"].size(), 1u);  // the second import added nothing
}

TEST_F(TimelineRun, AnEmptyOutputIsTheWorkingFolder) {
  const fs::path video = tone_video("Scene.mp4", {400, 600});
  const fs::path work = tmp_.path() / "work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the run and
  // before any ASSERT, which could leave the test early.
  fs::current_path(work);
  auto req = request(video);
  req.output = "";
  auto r = run(req);
  fs::current_path(before);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error() << "\n" << r.out;
  // With an empty output the path is a bare relative name. It no longer resolves by now, as the
  // folder has been restored, hence the checks through `work` below.
  EXPECT_EQ(r.outcome->srt_path, "Scene.srt");
  for (const char* file : {"Scene.wav", "Scene.srt", "Scene.json"}) EXPECT_TRUE(fs::exists(work / file)) << file;
}

// An earlier extraction (the audio a project may name) stays byte for byte,
// with nothing beside it, whatever keeps the new one from being whole.
TEST_F(TimelineRun, ExtractionFailures) {
  const fs::path video = tone_video("clip.mp4", {400});
  const fs::path out = tmp_.path() / "out", bin = tmp_.path() / "bin";
  fs::create_directories(out);
  fs::create_directories(bin);
  // Half a second of sound (8000 samples at 16 kHz) under the very name that extracting clip.mp4
  // would write.
  testing::write_wav_16k(out / "clip.wav", std::vector<std::int16_t>(8000, 3));
  // The whole folder is compared, not just clip.wav, so a leftover temporary file fails the test
  // as well.
  const auto before = testing::folder_contents(out);
  using testing::FfmpegFault;
  struct Case {
    const char* name;
    std::string script;  // the stand-in ffmpeg, when no fault names one; its last argument is the target's file: URL
    std::optional<FfmpegFault> fault;  // a shared stand-in
    std::string error;                 // how the error begins
    const char* line;                  // a line the run prints, or null
  } cases[] = {
      {"empty output", "for last; do :; done; : > \"${last#file:}\"", std::nullopt,
       "quorle_error=音频提取失败: 生成的音频文件为空（0 字节）。可能的原因：\n1. 输入视频没有音频轨道\n2. "
       "音频编解码器不支持\n3. 视频文件已损坏\n\n请查看上面的 FFmpeg 输出以获取更多详细信息。",
       nullptr},
      {"ffmpeg fails", "echo 'no such stream' >&2; exit 1", std::nullopt,
       "quorle_error=音频提取失败: FFmpeg 运行失败\nno such stream", nullptr},
      {"no output", "exit 0", std::nullopt, "quorle_error=音频提取失败: 生成的音频文件为空（0 字节）", nullptr},
      {"small output", "for last; do :; done; head -c 999 /dev/zero > \"${last#file:}\"", std::nullopt,
       "quorle_error=音频提取失败: 生成的音频文件无效: no RIFF tag found",
       "  ⚠️ 警告：音频文件大小异常小（999 bytes），可能存在问题"},
      {"no ffmpeg", "", FfmpegFault::Missing,
       "quorle_error=音频提取失败: FFmpeg binary not found in any candidate location.", nullptr},
      {"killed half way", "", FfmpegFault::KilledHalfWay, "quorle_error=音频提取失败: FFmpeg 被信号 9 终止", nullptr},
      {"random bytes", "", FfmpegFault::RandomBytes, "quorle_error=音频提取失败: 生成的音频文件无效: no RIFF tag found",
       "  生成的音频文件大小: 50000 bytes (0.05 MB)"},
      {"cut short", "", FfmpegFault::CutShort, "quorle_error=音频提取失败: 生成的音频文件无效: the audio lasts 0.5",
       nullptr},
  };
  for (const auto& c : cases) {
    std::optional<testing::ScopedFfmpegStandIn> stand_in;
    std::optional<testing::ScopedEnv> script;
    if (c.fault) {
      stand_in.emplace(bin, *c.fault);
    } else {
      testing::write_script(bin / "ffmpeg-fake", "#!/bin/sh\n" + c.script + "\n");
      script.emplace("QUORLE_FFMPEG_PATH", (bin / "ffmpeg-fake").string());
    }
    auto r = run(request(video));
    if (c.line) {
      EXPECT_NE(r.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.name << "\n" << r.out;
    }
    ASSERT_FALSE(r.outcome.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(r.outcome.error().rfind(c.error, 0), 0u) << c.name << ": " << r.outcome.error();
    EXPECT_EQ(testing::folder_contents(out), before) << c.name;
    // The import heading must be absent: a failed extraction ends the run before the project is
    // touched.
    EXPECT_EQ(r.out.find("====媒体文件导入项目中"), std::string::npos) << c.name;
  }
}

// Someone who may write the output folder swaps the extracted WAV for a link
// to the user's private recording the moment it lands: the run transcribes
// the sound it extracted, as it holds it, never what the name then leads to.
TEST_F(TimelineRun, TheExtractedSoundIsReadAsTheRunHoldsIt) {
  const fs::path video = tone_video("clip.mp4", {400, 600}), out = tmp_.path() / "out";
  // An undisturbed run gives the transcript and duration that the disturbed runs must reproduce.
  auto plain = run(request(video));
  ASSERT_TRUE(plain.outcome.ok()) << plain.outcome.error() << "\n" << plain.out;
  const std::string transcript = testing::read_file(out / "clip.srt");
  const Json duration = cli_result()["mediaFiles"].at(0)["duration"];
  const fs::path secret = tmp_.path() / "home" / "secret.wav";
  // Differs from the clip in number, pitch and spacing of its bursts, so reading it by mistake
  // would show in the transcript or the duration.
  testing::write_tone_bursts(secret, {900, 900, 900}, 1.0, 1.0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // Writable by everyone, then writable by the group with setgid, the two ways another user may
  // come to replace files here. chmod sets them exactly, whatever the umask.
  for (mode_t folder_mode : {0777, 02775}) {
    SCOPED_TRACE(folder_mode);
    ASSERT_EQ(::chmod(out.c_str(), folder_mode), 0);
    // Without this the thread would find the previous round's clip.wav and swap that one, and the
    // checks could read old results.
    for (const char* f : {"clip.wav", "clip.srt", "clip.json"}) fs::remove(out / f);
    fs::remove(project_ / "cli_result.json");  // so that the run records the sound's facts again
    // `ended` is set by the test and `swapped` by the thread; the loop stops on either, so it also
    // ends when no file ever lands.
    std::atomic<bool> ended = false, swapped = false;
    std::thread neighbour([&] {
      struct stat st;
      while (!ended && !swapped) {
        // lstat does not follow links, so the thread acts only on a regular file that the run has
        // put there.
        if (::lstat((out / "clip.wav").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The link is made under another name and renamed over the WAV, because rename replaces in
        // one step: the name clip.wav is never missing in between.
        fs::create_symlink(secret, out / ".swap");
        fs::rename(out / ".swap", out / "clip.wav");
        swapped = true;
      }
    });
    auto r = run(request(video));
    ended = true;
    // Joined before any ASSERT, since destroying a thread that is still joinable ends the process.
    neighbour.join();
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error() << "\n" << r.out;
    EXPECT_EQ(testing::read_file(out / "clip.srt"), transcript);
    EXPECT_EQ(cli_result()["mediaFiles"].at(0)["duration"], duration);
  }
}

// Without ffprobe a cut-off extraction fails with the reason, whether a length
// was had (from the video's boxes) or none was, and the run's earlier WAV and
// SRT stay byte for byte.
TEST_F(TimelineRun, WithoutFfprobeACutOffExtractionKeepsTheEarlierResults) {
  const fs::path mp4 = tone_video("clip.mp4", {400}), mkv = tmp_.path() / "media" / "clip.mkv";
  // The streams are copied, not encoded again, so both cases carry the same sound and differ only
  // in their container.
  testing::run_tool("ffmpeg", {"-v", "error", "-y", "-i", mp4.string(), "-c", "copy", mkv.string()});
  const fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  testing::write_wav_16k(out / "clip.wav", std::vector<std::int16_t>(8000, 3));
  testing::write_file(out / "clip.srt", "1\n00:00:00,000 --> 00:00:02,000\n上一次的字幕\n\n");
  const auto before = testing::folder_contents(out);
  const struct {
    fs::path video;
    std::string error;
  } cases[] = {
      {mp4, "quorle_error=音频提取失败: 生成的音频文件无效: the audio lasts 0.50 s"},
      {mkv,
       "quorle_error=音频提取失败: 无法检查生成的音频是否完整: "
       "无法得知视频音轨的时长（未找到 ffprobe，FFmpeg 也未报告时长）"},
  };
  // Set up after both clips exist. "-t 0.5" cuts the sound to half a second, and "-v error" also
  // silences the Duration line ffmpeg normally prints, which leaves the MKV without a known
  // length.
  testing::ScopedFfmpegWithoutFfprobe ffmpeg(tmp_.path() / "bin", "-v error -t 0.5");
  for (const auto& c : cases) {
    auto r = run(request(c.video));
    ASSERT_FALSE(r.outcome.ok()) << c.video;
    EXPECT_EQ(r.outcome.error().rfind(c.error, 0), 0u) << r.outcome.error();
    EXPECT_EQ(testing::folder_contents(out), before) << c.video;
  }
}

// A project deleted while its transcription runs: the transcript is kept
// beside the media, as a run without a project keeps it, and the run fails
// naming that place; the deleted project's folder is not made again.
TEST_F(TimelineRun, AProjectDeletedDuringTheRunKeepsTheTranscriptBesideTheMedia) {
  const fs::path wav = tmp_.path() / "media" / "a.wav";
  testing::write_tone_bursts(wav, {400, 600}, 1.0, 1.0);
  auto req = request(wav);
  req.output = (project_ / "transcriptions").string();
  fs::create_directories(req.output);
  // At 16 kHz, 20000 ns per sample comes to 0.32 s of work for each second of sound.
  testing::set_fake_engine_cost_ns_per_sample(20000);  // a recognition long enough to delete the project in
  std::thread deleter([&] {
    // Waits until a recognition is under way, for at most 2000 times 5 ms, about 10 s; then it
    // deletes regardless, so the join below always returns.
    for (int i = 0; i < 2000 && testing::fake_engine_stats().in_flight == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fs::remove_all(project_);
  });
  auto r = run(req);
  deleter.join();
  // The cost is set outside the fixture and would slow later tests, so it is cleared before an
  // ASSERT can return.
  testing::set_fake_engine_cost_ns_per_sample(0);
  // The outcome itself is a success, since a transcript was written; the lost project is reported
  // apart from it, through project_update_failure below.
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error() << "\n" << r.out;
  const fs::path kept = tmp_.path() / "media" / "transcriptions";
  EXPECT_EQ(r.outcome->srt_path, (kept / "a.srt").string());
  EXPECT_TRUE(fs::exists(kept / "a.srt"));
  EXPECT_TRUE(fs::exists(kept / "a.json"));
  EXPECT_FALSE(fs::exists(project_));
  const auto told = project_update_failure(*r.outcome);
  ASSERT_TRUE(told);
  // Only the beginning and the end are compared, which leaves the wording between them free.
  EXPECT_TRUE(told->starts_with("quorle_error=转录结果未能写入项目: 输出目录已不存在: " + req.output + "；")) << *told;
  EXPECT_TRUE(told->ends_with("；转录文件保存在: " + (kept / "a.srt").string() + "、" + (kept / "a.json").string()))
      << *told;
}

// On a disk with no room left, or mounted read-only, a run keeps the results
// it would replace: a project's transcript, and a user's own SRT and the
// extracted audio in a folder given with -o.
TEST_F(TimelineRun, AFullOrReadOnlyDiskKeepsEarlierResults) {
  testing::SmallDisk disk(1024 * 1024);
  // Not every machine can provide such a disk; the test is then skipped with the reason, not
  // failed.
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const fs::path wav = tmp_.path() / "media" / "a.wav";
  testing::write_tone_bursts(wav, {400}, 1.0, 0.5);
  const fs::path video = tone_video("clip.mp4", {400});
  const fs::path project = disk / "P2", subs = disk / "subs";
  fs::create_directories(project);
  // Replaces the fixture's app.json because the current project has to lie on the small disk for
  // its writes to be refused.
  Json app{{"user_session", {{"user", {{"key", "k"}}}}}, {"app_config", {{"currentProject", project.string()}}}};
  testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json", json::dump(app));
  struct Where {
    const char* name;
    fs::path input, output, srt;
  } places[] = {{"into the project", wav, project / "transcriptions", project / "transcriptions" / "a.srt"},
                {"-o over a user's SRT", video, subs, subs / "clip.srt"}};
  // The earlier results come from earlier runs; the user then edited the SRT by hand.
  for (const auto& w : places) {
    auto req = request(w.input);
    req.output = w.output.string();
    auto r = run(req);
    ASSERT_TRUE(r.outcome.ok()) << w.name << ": " << r.outcome.error() << "\n" << r.out;
    // A rerun would produce the same SRT as before, and replacing it would go unseen; the edited
    // text makes any overwrite show up in the comparison.
    testing::write_file(w.srt, "1\n00:00:00,000 --> 00:00:02,000\n我自己改过的字幕\n\n");
  }
  for (const auto& d : disk.refusals()) {
    for (const auto& w : places) {
      SCOPED_TRACE(std::string(d.name) + ", " + w.name);
      d.begin();
      // Taken after begin(), so whatever that call may itself leave on the disk counts as the
      // state to keep.
      const auto before = testing::folder_contents(disk.path());
      auto req = request(w.input);
      req.output = w.output.string();
      auto r = run(req);
      // EXPECT and not ASSERT, so that a failure still reaches d.end() and the disk is usable for
      // the next case.
      EXPECT_FALSE(r.outcome.ok()) << r.out;
      // The extraction tells of the disk, not of the video.
      if (w.input == video && std::string(d.name) == "full") {
        EXPECT_EQ(
            r.outcome.error(),
            "quorle_error=音频提取失败: 写入输出文件失败（磁盘空间不足？）: No space left on device (os error 28)");
      }
      EXPECT_EQ(testing::folder_contents(disk.path()), before);
      d.end();
    }
  }
}

TEST_F(TimelineRun, OnlineDurationLimit) {
  // Length is samples divided by rate. 270000 / 100 is 2700 s, exactly 45 minutes, which still
  // passes, while 540100 / 200 is half a second over. 3000000 / 100 is 30000, which would pass as
  // 30 s if taken for milliseconds.
  struct Case {
    std::uint32_t rate, samples;
    bool passes;
  } cases[] = {
      {100, 270000, true},    // 2700 s
      {200, 540100, false},   // 2700.5 s
      {100, 3000000, false},  // 30000 s: seconds, not milliseconds
  };
  for (const auto& c : cases) {
    const fs::path wav = tmp_.path() / "media" / "long.wav";
    write_wav_8bit(wav, c.rate, c.samples);
    auto req = request(wav);
    req.enable_online_transcript = true;
    auto r = run(req);
    // This line is printed only once the length check has let the file through, so it tells a
    // refusal from a later failure.
    const bool started = r.out.find("====开始远程转录，进度 10%====\n") != std::string::npos;
    EXPECT_EQ(started, c.passes) << c.samples << "\n" << r.out;
    if (c.passes) {
      EXPECT_TRUE(r.outcome.ok()) << r.outcome.error();
      // The service was asked for 2700 s: fifteen calls of three minutes.
      EXPECT_EQ(service_.requests_to("/api/transcribe/v11").at(0).field("call_nums"), "15");
    } else {
      EXPECT_EQ(r.outcome.error(), "quorle_error=音频长度超过45分钟");
    }
  }
}

TEST_F(TimelineRun, EarlyFailures) {
  const fs::path wav = tmp_.path() / "media" / "a.wav";
  testing::write_tone_bursts(wav, {400}, 1.0, 0.5);
  testing::write_file(tmp_.path() / "media" / "a.mp3", "not really");
  // A regular file where a folder is needed: creating "blocker/o" beneath it fails with ENOTDIR,
  // error 20.
  testing::write_file(tmp_.path() / "blocker", "x");
  struct Case {
    const char* name;
    // The fixture comes in as an argument so that the lambdas need no capture; each changes just
    // the one thing its case is about.
    std::function<void(TimelineRun&, CliTranscribeRequest&)> setup;
    std::string error;
  } cases[] = {
      {"missing audio",
       [](TimelineRun& t, CliTranscribeRequest& r) { r.audio_file_path = (t.tmp_.path() / "no.wav").string(); },
       "quorle_error=渲染的音频文件不存在: <dir>/no.wav"},
      {"output folder blocked",
       [](TimelineRun& t, CliTranscribeRequest& r) { r.output = (t.tmp_.path() / "blocker" / "o").string(); },
       "quorle_error=创建输出目录失败: Not a directory (os error 20)"},
      {"online without a user",
       [](TimelineRun& t, CliTranscribeRequest& r) {
         t.write_app_json(false, true);
         r.enable_online_transcript = true;
       },
       "quorle_error=无法获取 API Token: 请先在quorle软件中完成用户登录"},
      {"online mp3",
       [](TimelineRun& t, CliTranscribeRequest& r) {
         r.audio_file_path = (t.tmp_.path() / "media" / "a.mp3").string();
         r.enable_online_transcript = true;
       },
       "quorle_error=获取音频信息失败: 不支持的音频格式，仅支持 WAV 文件。文件: <dir>/media/a.mp3"},
      {"local model missing", [](TimelineRun&, CliTranscribeRequest& r) { r.model = "qwen3-asr-1.7b-q8_0"; },
       "quorle_error=quorle_error=请先到quorle软件中下载该模型"},
  };
  for (const auto& c : cases) {
    // Restored before each setup because the case without a user writes an app.json that would
    // otherwise carry over.
    write_app_json(true, true);
    auto req = request(wav);
    c.setup(*this, req);
    auto r = run(req);
    ASSERT_FALSE(r.outcome.ok()) << c.name;
    // Compared in full, unlike the prefix checks above; <dir> stands for the temporary folder,
    // whose name is known only at run time.
    EXPECT_EQ(r.outcome.error(), replace_all(c.error, "<dir>", tmp_.path().string())) << c.name << "\n" << r.out;
  }
}

// The correction step is optional to a run: with no user, or with the service refusing, the run
// still succeeds and the SRT holds the uncorrected transcript.
TEST_F(TimelineRun, AiStep) {
  const fs::path wav = tmp_.path() / "media" / "a.wav";
  testing::write_tone_bursts(wav, {400}, 1.0, 0.5);
  struct Case {
    const char* name;
    std::function<void(TimelineRun&)> setup;
    std::vector<std::string> lines;
  } cases[] = {
      {"no user",
       [](TimelineRun& t) { t.write_app_json(false, true); },
       {"====AI 校正与智能拆行中，进度 90%====",
        "  ⚠️ 获取 API Token 失败: 请先在quorle软件中完成用户登录",
        "  跳过 AI 校正，继续使用原始转录结果", "srt_file_path=<dir>/out/a.srt"}},
      {"nothing to change",
       [](TimelineRun&) {},
       {"====AI 校正与智能拆行中，进度 90%====", "  ✓ 已从用户会话中获取 API Token", "options.max_subtitle_length: 25",
        "  校正完成，片段数: 1 -> 1", "[CLI] AI 校正结果: total=1, non_empty=1", "srt_file_path=<dir>/out/a.srt"}},
      {"service refuses the task",
       [](TimelineRun& t) {
         // A 500 on starting the task makes the service fail after the token was found, a later
         // point than in the first case.
         t.service_.script("/api/task/start_v2", {{500, R"({"message":"busy"})"}});
       },
       {"  ✓ 已从用户会话中获取 API Token", "quorle_error=", "srt_file_path=<dir>/out/a.srt"}},
  };
  for (const auto& c : cases) {
    write_app_json(true, true);
    c.setup(*this);
    auto req = request(wav);
    req.enable_ai_correction = true;
    auto r = run(req);
    ASSERT_TRUE(r.outcome.ok()) << c.name << ": " << r.outcome.error() << "\n" << r.out;
    std::size_t from = 0;
    for (const auto& want : c.lines) {
      const std::string line = replace_all(want, "<dir>", tmp_.path().string());
      // No closing newline here, so each wanted text matches as the beginning of a line:
      // "quorle_error=" accepts whatever reason follows.
      const auto at = r.out.find("\n" + line, from);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << line << "\n" << r.out;
      // Moves past the matched newline, so the next text must be found on a later line; a match at
      // 40 makes the next search start at 41.
      from = at + 1;
    }
    // The same file is expected in all three cases: one burst of 1.0 s after 0.5 s of silence,
    // hence 0.5 s to 1.5 s.
    EXPECT_EQ(testing::read_file(tmp_.path() / "out" / "a.srt"),
              "1\n00:00:00,500 --> 00:00:01,500\n今天天气很好\n\n")
        << c.name;
  }
}

TEST_F(TimelineRun, WithoutACurrentProjectTheRunStillSucceeds) {
  write_app_json(true, false);
  const fs::path wav = tmp_.path() / "media" / "a.wav";
  testing::write_tone_bursts(wav, {400}, 1.0, 0.5);
  auto r = run(request(wav));
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  EXPECT_EQ(r.outcome->project_not_updated, std::nullopt);  // no project is no failure
  expect_lines_in_order(r.out, kGolden / "no_project.txt", tmp_.path());
  // The project's folder exists from the constructor, so the missing file shows that the run did
  // not write there, not that it had nowhere to write.
  EXPECT_FALSE(fs::exists(project_ / "cli_result.json"));
}

}  // namespace
}  // namespace quorle::cli
