// Whole runs against the stand-in engine: tone bursts in an MP4 made here, normalised by
// the real ffmpeg, cut by the energy detector and named by their tones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "testing/fake_engine.h"
#include "testing/fixtures.h"
#include "text/utf8.h"
#include "transcription/engine_run.h"
#include "transcription/local_flow.h"
#include "transcription/path_cache.h"

namespace quorle::transcription {
namespace {
namespace fs = std::filesystem;

// Records what a run reports. The sink captures `this`, so the object must outlive the run.
struct Events {
  std::mutex mu;
  std::vector<unsigned> progress;
  std::vector<std::string> logs;
  std::function<void(unsigned)> on_progress;
  EventSink sink() {
    return [this](const std::string& event, const json::Json& payload) {
      std::lock_guard lock(mu);
      if (event == "transcription-progress") {
        progress.push_back(payload.get<unsigned>());
        // Called with `mu` held, so the callback must not send events itself. The sender waits for
        // it, which lets a test set a cancel flag at an exact step.
        if (on_progress) on_progress(progress.back());
      } else if (event == "transcription-log") {
        EXPECT_EQ(payload["level"], "info");
        logs.push_back(payload["message"].get<std::string>());
      }
    };
  }
};

// The environment points the temp, home and data folders into `tmp`, so a run finds only the
// models a test puts there. `tmp` comes first because the members after it use its path.
class Pipeline : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv vad{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "firered-vad.gguf").string()};
  testing::ScopedFakeEngine fake;
  std::string model = (tmp / "qwen3-asr-test.gguf").string();

  void SetUp() override {
    testing::write_file(tmp / "firered-vad.gguf", "vad");
    testing::write_file(model, "model");
    testing::reset_fake_engine_stats();
  }

  // The gap also comes before the first burst: with the defaults, bursts start at 2.5, 6.0 and 9.5
  // s, one every 3.5 s.
  fs::path make_mp4(const fs::path& dir, const std::vector<double>& tones, double burst = 1.0, double gap = 2.5) {
    fs::create_directories(dir);
    testing::write_tone_bursts(dir / "bursts.wav", tones, burst, gap);
    testing::run_tool("ffmpeg", {"-v", "error", "-y", "-i", (dir / "bursts.wav").string(), "-c:a", "aac",
                                 (dir / "bursts.mp4").string()});
    return dir / "bursts.mp4";
  }

  // Sets only audio and model, so language and line length keep their defaults, which the first
  // log lines show as zh and 25.
  Result<TranscriptionResultFile> run(Events& ev, const fs::path& audio, const std::string& m,
                                      std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    LocalTranscriptionArgs args;
    args.audio_path = audio.string();
    args.model = m;
    return transcribe_audio_local(ev.sink(), args, std::move(cancel));
  }

  std::vector<std::string> leftover_chunks() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("quorle_vad_segment_", 0) == 0) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(Pipeline, ThreeBurstsGiveThreeTimedSegments) {
  Events ev;
  auto r = run(ev, make_mp4(tmp / "in", {400, 600, 800}), model);
  ASSERT_TRUE(r.ok()) << r.error();
  // Recognition moves from 20 to 70, step k of n giving 20 + 50k/n rounded down: 36, 53, 70 for
  // three chunks. The steps after it go from 70 to 95 in the same way: 78, 86, 95.
  EXPECT_EQ(ev.progress, (std::vector<unsigned>{5, 10, 20, 36, 53, 70, 70, 78, 86, 95, 95}));
  ASSERT_EQ(r->segments.size(), 3u);
  const double starts[] = {2.5, 6.0, 9.5};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(r->segments[i].text.find(std::string(testing::fake_tones()[i].phrase).substr(0, 6)), std::string::npos)
        << r->segments[i].text;
    EXPECT_NEAR(r->segments[i].start, starts[i], 0.15);
    EXPECT_NEAR(r->segments[i].end, starts[i] + 1.0, 0.15);
    EXPECT_TRUE(r->segments[i].words.has_value());
  }
  EXPECT_EQ(r->vad_segments.size(), 3u);
  EXPECT_TRUE(r->speakers.empty());
  EXPECT_TRUE(r->last_updated.ends_with("+00:00")) << r->last_updated;
  EXPECT_EQ(ev.logs.front(), "=== 本地转录 ===");
  EXPECT_EQ(ev.logs[3], "语言: zh");
  EXPECT_EQ(ev.logs[4], "单行字幕最大长度: 25");
  auto& st = testing::fake_engine_stats();
  EXPECT_EQ(st.opens, 1);
  EXPECT_EQ(st.closes, 1);  // released after the run
  EXPECT_TRUE(leftover_chunks().empty());
}

// Pauses under 2 s join five sentences into one chunk of 26 characters; the
// recogniser's full stops and the word times still give one line per sentence,
// each within the longest line and over its own speech.
TEST_F(Pipeline, ShortPausesStillGiveOneLinePerSentence) {
  Events ev;
  auto r = run(ev, make_mp4(tmp / "in", {400, 600, 800, 1000, 1200}, 1.0, 1.5), model);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->vad_segments.size(), 5u);
  ASSERT_EQ(r->segments.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const Segment& s = r->segments[i];
    EXPECT_EQ(s.text, testing::fake_tones()[i].phrase);
    EXPECT_LE(text::count_code_points(s.text), 25u);
    // Its burst starts at 1.5 + 2.5 i s; the line may keep the pause after it, no more.
    EXPECT_NEAR(s.start, 1.5 + 2.5 * double(i), 0.15) << s.text;
    if (i + 1 < 5) {
      EXPECT_LE(s.end, r->segments[i + 1].start + 1e-6) << s.text;
    }
    // 1.0 s of tone and 1.5 s of pause, with 0.1 s to spare.
    EXPECT_LE(s.end - s.start, 2.6) << s.text;
    ASSERT_TRUE(s.words.has_value());
    EXPECT_EQ(s.words->size(), text::count_code_points(s.text));
  }
}

TEST_F(Pipeline, NativeWordTimingForParakeet) {
  const std::string parakeet = (tmp / "parakeet-tdt-0.6b.gguf").string();
  testing::write_file(parakeet, "model");
  Events ev;
  auto r = run(ev, make_mp4(tmp / "in", {1000, 1200}), parakeet);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 2u);
  // Words come from the recogniser's own tokens: one per character, inside the span.
  ASSERT_TRUE(r->segments[0].words.has_value());
  EXPECT_EQ(r->segments[0].words->size(), 3u);
  EXPECT_GE(r->segments[0].words->front().start, r->vad_segments[0].start);
  // Two chunks give 45 and 70. Only one more 70 and the 95 follow, as there are no alignment steps
  // to count.
  EXPECT_EQ(ev.progress, (std::vector<unsigned>{5, 10, 20, 45, 70, 70, 95}));
  EXPECT_NE(std::find(ev.logs.begin(), ev.logs.end(), "日语模型使用原生词级时间戳，跳过 CTC 对齐"), ev.logs.end());
}

TEST_F(Pipeline, JapaneseParakeetRecoversMissedSentences) {
  const std::string ja = (tmp / "parakeet-tdt-0.6b-ja.gguf").string();
  testing::write_file(ja, "model");
  // HOME is `tmp`, so this is the model folder of the run. The qwen3 model in it is there for the
  // recovery pass, which fills in speech that parakeet left out.
  fs::create_directories(tmp / "Documents" / "quorle" / "models");
  testing::write_file(tmp / "Documents" / "quorle" / "models" / "qwen3-asr-0.6b-q8_0.gguf", "m");
  Events ev;
  LocalTranscriptionArgs args;
  args.audio_path = make_mp4(tmp / "in", {400, 2000}).string();
  args.model = ja;
  args.lang = "ja";
  auto r = transcribe_audio_local(ev.sink(), args, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_TRUE(r->segments[0].words.has_value());
  EXPECT_NE(r->segments[1].text.find("漏掉的句子"), std::string::npos) << r->segments[1].text;
  EXPECT_FALSE(r->segments[1].words.has_value());  // recovered text has no word times
  EXPECT_NE(std::find(ev.logs.begin(), ev.logs.end(), "parakeet 漏句补录完成，新增 1 个片段"), ev.logs.end());
  auto& st = testing::fake_engine_stats();
  EXPECT_EQ(st.opens, st.closes);  // the recovery session is released too
}

TEST_F(Pipeline, TwentyBurstsNeverOverlapEngineCalls) {
  std::vector<double> tones;
  // Five tones repeat. The pauses of 2.2 s in the run below are over the 2 s under which bursts
  // are joined, so 20 bursts give 20 chunks.
  for (int i = 0; i < 20; ++i) tones.push_back(400 + 200 * (i % 5));
  Events ev;
  auto r = run(ev, make_mp4(tmp / "in", tones, 0.5, 2.2), model);
  ASSERT_TRUE(r.ok()) << r.error();
  auto& st = testing::fake_engine_stats();
  EXPECT_EQ(st.transcribes, 20);
  // Chunks are handed out in batches of eight, yet the engine must not see two calls at once here.
  EXPECT_EQ(st.max_in_flight, 1);
  std::vector<unsigned> expected = {5, 10, 20};
  // In whole numbers: k = 1 gives 22, k = 8 gives 40 and k = 20 gives 70.
  for (unsigned k = 1; k <= 20; ++k) expected.push_back(20 + 50 * k / 20);
  EXPECT_EQ(std::vector<unsigned>(ev.progress.begin(), ev.progress.begin() + 23), expected);
  EXPECT_EQ(r->segments.size(), 20u);

  // A cancel request made while the first batch is awaited lets exactly that batch run:
  // eight recognitions, then the empty reply.
  testing::reset_fake_engine_stats();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Events ev2;
  ev2.on_progress = [&](unsigned p) {
    // 40 is the step of the eighth chunk, the last of the first batch, so the ninth must not
    // start.
    if (p == 40) flag->store(true);
  };
  auto cancelled = run(ev2, tmp / "in" / "bursts.mp4", model, flag);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(st.transcribes, 8);
  EXPECT_EQ(records::to_text(*cancelled), records::to_text(empty_result()));
}

TEST_F(Pipeline, FailingChunkSendsAllProgressThenTheError) {
  Events ev;
  auto r = run(ev, make_mp4(tmp / "in", {400, 1500, 800}), model);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Sonus session 转录失败，后端：qwen3");
  // Progress counts the failed chunk and the one after it as well; the error comes back only after
  // them, and nothing past 70 is sent.
  EXPECT_EQ(ev.progress, (std::vector<unsigned>{5, 10, 20, 36, 53, 70}));
  auto& st = testing::fake_engine_stats();
  EXPECT_EQ(st.opens, 1);
  EXPECT_EQ(st.closes, 1);
  EXPECT_TRUE(leftover_chunks().empty());
}

TEST_F(Pipeline, CancellationGivesTheEmptyResult) {
  auto audio = make_mp4(tmp / "in", {400, 600});
  std::atomic<bool> preset{true};
  Events ev;
  auto sink = ev.sink();
  // Called directly, past the flow, which would clear the flag and send the 5 first. The request
  // is noticed after the 10, before any later step.
  auto r = transcribe_by_sonus(&sink, audio.string(), "zh", model, preset);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(records::to_text(*r), records::to_text(empty_result()));
  EXPECT_EQ(ev.progress, std::vector<unsigned>{10});

  // The flow clears an earlier request; one made during the run, from its
  // first progress event on, stops it.
  for (unsigned at : {5u, 20u}) {
    testing::reset_fake_engine_stats();
    auto flag = std::make_shared<std::atomic<bool>>(true);
    Events ev2;
    ev2.on_progress = [&](unsigned p) {
      if (p == at) flag->store(true);
    };
    auto r2 = run(ev2, audio, model, flag);
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(records::to_text(*r2), records::to_text(empty_result())) << at;
    // 5 is the first step and 20 the last before recognition, so either way the engine gets no
    // transcribe call.
    EXPECT_EQ(testing::fake_engine_stats().transcribes, 0) << at;
  }
}

TEST_F(Pipeline, ModelNameErrors) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"funasr-nano-2026", "该模型已下线,请使用其他模型"},
      {"ggml-large.bin", "模型 `ggml-large.bin` 不再使用"},
  };
  for (const auto& c : cases) {
    Events ev;
    // The audio file does not exist, and the model error still comes first: these names are
    // refused before the audio is looked at and before any progress.
    auto r = run(ev, tmp / "none.mp4", c.model);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(ev.progress.empty());
  }
  Events ev;
  auto parakeet_ja = (tmp / "parakeet-tdt-0.6b-ja.gguf").string();
  testing::write_file(parakeet_ja, "m");
  auto audio = make_mp4(tmp / "in", {400});
  auto sink = ev.sink();
  std::atomic<bool> no{false};
  EXPECT_EQ(transcribe_by_sonus(&sink, audio.string(), "zh", parakeet_ja, no).error(), "该模型只支持日语");
  EXPECT_EQ(transcribe_by_sonus(&sink, (tmp / "x.wav").string(), "zh", model, no).error(),
            "音频文件不存在：" + (tmp / "x.wav").string());
}

TEST_F(Pipeline, CommandLineRunThroughTheCache) {
  // The model is not in the folder yet either, so this shows that the audio is checked before the
  // model file is looked up.
  EXPECT_EQ(transcribe_local(25, (tmp / "missing.mp4").string(), "qwen3-asr-0.6b-q8_0", "zh").error(),
            "quorle_error=音频文件不存在: " + (tmp / "missing.mp4").string());
  // "x" is no file here, so a retired name is refused even before that.
  EXPECT_EQ(transcribe_local(25, "x", "ggml-large.bin", "zh").error(), "quorle_error=模型 `ggml-large.bin` 不再使用");

  auto audio = make_mp4(tmp / "媒体", {800});
  fs::create_directories(tmp / "Documents" / "quorle" / "models");
  testing::write_file(tmp / "Documents" / "quorle" / "models" / "qwen3-asr-0.6b-q8_0.gguf", "m");
  fs::create_directories(tmp / "临时");
  // Replaces the fixture's temp folder. The audio must be copied because of its folder's name, and
  // the cache, which avoids a non-ASCII temp folder, goes to /tmp.
  testing::ScopedEnv chinese_tmp{"TMPDIR", (tmp / "临时").string()};
  auto r = transcribe_local(25, audio.string(), "qwen3-asr-0.6b-q8_0", "zh");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(r->processing_time_sec, 0u);
  // The run used a copy in the ASCII cache folder and removed it afterwards.
  auto cache = path_cache_dir();
  ASSERT_TRUE(cache.ok());
  EXPECT_FALSE(has_non_ascii(cache->string()));
  // Names of audio entries hold the process id between underscores. The folder in /tmp may also
  // hold entries of other processes, so only those of this one count.
  std::string mine = "_";
  mine += std::to_string(::getpid());
  mine += "_";
  for (auto& e : fs::directory_iterator(*cache))
    EXPECT_EQ(e.path().filename().string().find(mine), std::string::npos) << e.path();
}

// A failure after the audio was copied to the cache still removes the copy: here
// the model folder's own copy cannot take the place of a file in its way.
TEST_F(Pipeline, CommandLineFailureAfterTheCopyRemovesIt) {
  auto audio = make_mp4(tmp / "媒体", {800});
  fs::create_directories(tmp / "临时");
  testing::ScopedEnv chinese_tmp{"TMPDIR", (tmp / "临时").string()};
  // With a non-ASCII home the model folder's path is non-ASCII too, so the run has to copy the
  // model as well as the audio.
  testing::ScopedEnv chinese_home{"HOME", (tmp / "家").string()};
  // The process id keeps test runs in parallel from blocking each other's entry in the shared
  // cache folder.
  const std::string model = "qwen3-asr-blocked-" + std::to_string(::getpid());
  fs::create_directories(tmp / "家" / "Documents" / "quorle" / "models" / model);
  auto cache = path_cache_dir();
  ASSERT_TRUE(cache.ok());
  const fs::path in_the_way = *cache / model;
  // A folder cannot be renamed over a plain file, so the model copy fails at its last step, when
  // the audio copy already exists.
  testing::write_file(in_the_way, "in the way");

  auto r = transcribe_local(25, audio.string(), model, "zh");
  // Removed before the first assertion can leave the test, or the file would stay in the shared
  // folder.
  fs::remove(in_the_way);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("复制目录到缓存失败") || r.error().starts_with("复制文件到缓存失败")) << r.error();
  // The stamp in a .part name holds the process id too, so a half-made model copy would be found
  // as well.
  const std::string mine = "_" + std::to_string(::getpid()) + "_";
  for (auto& e : fs::directory_iterator(*cache))
    EXPECT_EQ(e.path().filename().string().find(mine), std::string::npos) << e.path();
}

}  // namespace
}  // namespace quorle::transcription
