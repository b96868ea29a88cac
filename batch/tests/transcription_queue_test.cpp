// Whole batch runs: tone-burst MP4 files made here, the real ffmpeg, the
// stand-in engine, and the stand-in AI service on 127.0.0.1.
#include "batch/transcription_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "batch/task_store.h"
#include "records/record.h"
#include "testing/ai_service.h"
#include "testing/fake_engine.h"
#include "testing/fixtures.h"

namespace quorle::batch {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::AiServiceStandIn;

// What the loops send, and a hook that acts on an event before the loop goes on.
struct Recorder {
  // Guards events, which a batch loop adds to while the test may be reading.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // Runs inside the sink call, so the loop waits for it. A test can therefore pause, resume or
  // cancel at an exact point of a run.
  std::function<void(const std::string&, const Json&)> on_event;

  // The sink captures this recorder, which must outlive every loop that was given it.
  EventSink sink() {
    return [this](const std::string& event, const std::string& text) {
      const Json payload = *json::parse(text);
      {
        std::lock_guard lock(mu);
        events.emplace_back(event, payload);
      }
      // Called after the lock is released: a hook may resume a batch, and events sent from there
      // would otherwise block on the same mutex.
      if (on_event) on_event(event, payload);
    };
  }
  // "stage index/total", and the error in brackets when there is one.
  std::vector<std::string> stages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [event, p] : events) {
      // The sink also receives other events, such as the per-file "transcription-progress", which
      // would make the list depend on how the engine reports.
      if (event != "batch_transcription_progress") continue;
      std::string s = fmt::format("{} {}/{}", p["stage"].get<std::string>(), p["current_file_index"].get<int>(),
                                  p["total_files"].get<int>());
      if (p["error"].is_string()) s += " (" + p["error"].get<std::string>() + ")";
      out.push_back(s);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

class BatchRun : public ::testing::Test {
 protected:
  // Sets up what a run looks for: the model files, a session token and a project with one media
  // entry. The entry's path differs from the files the tests pass, so an update of it can't come
  // from matching paths.
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(project_);
    testing::write_file(tmp_ / "vad.gguf", "vad");
    testing::write_file(model_, "model");
    testing::write_file(data_ / "app.json", R"({"user_session":{"user":{"key":"tok-batch-8f2"}}})");
    testing::write_file(project_ / "project.json",
                        R"({"mediaFiles":[{"id":"m1","name":"clip.mp4","path":"/elsewhere/clip.mp4"}]})");
  }

  std::string mp4(const std::string& name, const std::vector<double>& tones, double burst = 1.0) {
    const fs::path wav = tmp_ / (name + ".wav"), out = tmp_ / (name + ".mp4");
    // Files are reused by name alone, within one test. A second call with the same name but other
    // tones would return the first file.
    if (!fs::exists(out)) {
      testing::write_tone_bursts(wav, tones, burst, 2.5);
      testing::run_tool("ffmpeg", {"-v", "error", "-y", "-i", wav.string(), "-c:a", "aac", out.string()});
    }
    return out.string();
  }
  // Hot word replacement is switched off here; tests that need AI steps turn them on in their own
  // copy.
  BatchTranscriptionConfig config() const {
    BatchTranscriptionConfig c;
    c.model = model_;
    c.language = "zh";
    c.project_name = "demo";
    c.max_subtitle_length = 20;
    c.enable_ai_hot_words_replace = false;
    return c;
  }
  // Returns the task as the start call answered it, before any result is known. The outcome has to
  // be read with stored(), which is complete because this waits for the loops to end.
  BatchTranscriptionTask run(std::vector<BatchTranscriptionFileInput> files, const BatchTranscriptionConfig& c) {
    auto task = start_batch_transcription(events_.sink(), std::move(files), c, cancel_);
    EXPECT_TRUE(task.ok()) << task.error();
    wait_for_batch_transcription_loops();
    return task.ok() ? *task : BatchTranscriptionTask{};
  }
  // All entries share one media file but have their own id and name, so each writes its own
  // output, such as copy0.srt.
  std::vector<BatchTranscriptionFileInput> copies(int n) {
    std::vector<BatchTranscriptionFileInput> files;
    const std::string media = mp4("two", {400, 600});
    for (int i = 0; i < n; ++i) files.push_back({fmt::format("f{}", i), media, fmt::format("copy{}.mp4", i)});
    return files;
  }
  // The task as the store holds it.
  BatchTranscriptionTask stored() {
    auto doc = json::parse(testing::read_file(data_ / "app.json"));
    auto task = records::from_value<BatchTranscriptionTask>((*doc)["batch_transcription_task"]);
    EXPECT_TRUE(task.ok()) << task.error();
    return task.ok() ? *task : BatchTranscriptionTask{};
  }
  static std::vector<std::string> statuses(const BatchTranscriptionTask& t) {
    std::vector<std::string> out;
    for (const auto& f : t.files) out.push_back(f.status);
    return out;
  }

  // Declared first since the guards and paths below are built from it. HOME and XDG_DATA_HOME
  // point into this folder, and data_ and project_ are the places the code under test derives from
  // them.
  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", tmp_.path().string()};
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_ / "data").string()};
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  testing::ScopedEnv vad_{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp_ / "vad.gguf").string()};
  testing::ScopedFakeEngine fake_;
  AiServiceStandIn ai_;
  const std::string model_ = (tmp_ / "qwen3-asr-test.gguf").string();
  const fs::path data_ = tmp_ / "data" / "com.quorle";
  const fs::path project_ = tmp_ / "Documents" / "quorle" / "demo";
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(true);  // a start clears it
  Recorder events_;
};

TEST_F(BatchRun, EachFileEndsOnItsOwnAndTheTaskCompletes) {
  // The middle file doesn't exist. Its failure must stay its own: the third file still runs and
  // the task still ends as completed, with two files done and one failed.
  const auto task = run({{"m1", mp4("a", {400, 600, 800}), "clip.mp4"},
                         {"m2", (tmp_ / "missing.mp4").string(), "gone.mp4"},
                         {"m3", mp4("c", {1000}), "other.mp4"}},
                        config());
  EXPECT_EQ(task.status, "running");
  EXPECT_EQ(task.current_stage, "准备中");
  const auto t = stored();
  ASSERT_EQ(t.id, task.id);
  const std::string error = t.files[1].error.value_or("");
  EXPECT_FALSE(error.empty());
  // Progress counts files from 0, so the third is 2/3; only the closing event reaches 3/3.
  EXPECT_EQ(events_.stages(),
            (std::vector<std::string>{"准备中 0/3", "转录中 0/3", "完成 0/3", "转录中 1/3", "失败 1/3 (" + error + ")",
                                      "转录中 2/3", "完成 2/3", "全部完成 3/3"}));
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.completed_files, 2u);
  EXPECT_EQ(t.failed_files, 1u);
  // Accepts a UTC time written with +00:00, with no fraction or with 3, 6 or 9 digits of it.
  EXPECT_TRUE(std::regex_match(t.completed_at.value_or(""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << t.completed_at.value_or("null");
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"completed", "failed", "completed"}));
  EXPECT_EQ(t.files[1].srt_path, std::nullopt);

  const fs::path out = project_ / "transcriptions";
  EXPECT_EQ(t.files[0].srt_path, (out / "clip.srt").string());
  EXPECT_EQ(t.files[0].json_path, (out / "clip.json").string());
  EXPECT_TRUE(fs::exists(out / "other.srt"));
  EXPECT_FALSE(fs::exists(out / "gone.srt"));
  // The result also goes into project.json, where the entry gets the same SRT text as the file and
  // one segment for each of the three tone bursts.
  auto project = json::parse(testing::read_file(project_ / "project.json"));
  const Json& entry = (*project)["mediaFiles"][0];
  EXPECT_EQ(entry["srt"], testing::read_file(out / "clip.srt"));
  EXPECT_EQ(entry["segments"].size(), 3u);
  EXPECT_NE(entry["segments"][0]["text"].get<std::string>().find("今天天气很好"), std::string::npos);
  EXPECT_EQ(ai_.server().count(), 0u);  // every AI step is off
}

TEST_F(BatchRun, CorrectionChangesTextsButNoTimes) {
  std::vector<double> tones;
  // Each burst becomes one segment. With 61 lines, batches of 30 leave a last one holding a single
  // line, which checks the remainder.
  for (int i = 0; i < 61; ++i) tones.push_back(400 + 200 * (i % 5));
  const std::vector<BatchTranscriptionFileInput> files{{"m1", mp4("long", tones, 0.5), "clip.mp4"}};
  auto result = [&] { return *json::parse(testing::read_file(project_ / "transcriptions" / "clip.json")); };
  run(files, config());
  // Kept in memory because the second run writes to the same clip.json.
  const Json plain = result()["segments"];
  ASSERT_EQ(plain.size(), 61u);

  ai_.correct_lines_with([](const std::string& l) { return l + "。"; });
  events_.clear();
  auto c = config();
  c.enable_ai_correction = true;
  run(files, c);
  EXPECT_EQ(events_.stages(),
            (std::vector<std::string>{"准备中 0/1", "转录中 0/1", "AI 校正中 0/1", "完成 0/1", "全部完成 1/1"}));
  const Json corrected = result()["segments"];
  ASSERT_EQ(corrected.size(), 61u);
  // Correction may only touch the text. Each line gains one mark, while segment times, the number
  // of words and their start times must equal the plain run's.
  for (std::size_t i = 0; i < 61; ++i) {
    EXPECT_EQ(corrected[i]["text"], plain[i]["text"].get<std::string>() + "。");
    EXPECT_EQ(corrected[i]["start"], plain[i]["start"]);
    EXPECT_EQ(corrected[i]["end"], plain[i]["end"]);
    EXPECT_EQ(corrected[i]["words"].size(), plain[i]["words"].size());
    for (std::size_t w = 0; w < plain[i]["words"].size(); ++w)
      EXPECT_EQ(corrected[i]["words"][w]["start"], plain[i]["words"][w]["start"]);
  }
  std::vector<std::size_t> sizes;
  for (const auto& in : ai_.chat_inputs("correction")) sizes.push_back(in["lines"].size());
  // Sorted so that the check doesn't depend on the order in which the requests arrived.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 30, 30}));
  const auto starts = ai_.bodies(AiServiceStandIn::kTaskStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["type"], "correction");
  const auto ends = ai_.bodies(AiServiceStandIn::kTaskEnd);
  ASSERT_EQ(ends.size(), 1u);
  // The three chat requests count as one call, reported by a single start and a single end.
  EXPECT_EQ(ends[0]["call_nums"], 1);
  EXPECT_EQ(ai_.server().log(AiServiceStandIn::kTaskStart)[0].header("Authorization"), "Bearer tok-batch-8f2");
}

TEST_F(BatchRun, AiStepsAreSkippedWithoutCallsAndFailTheFileOtherwise) {
  // Gives the hot word step a word to work with in the configured language.
  testing::write_file(data_ / "hot_words.json", R"([{"lang":"zh","hot_words":[{"word":"天器"}]}])");
  const struct {
    const char* name;
    bool all_steps;  // else only hot words and splitting
    const char* refused_type;
    const char* refusal;
    std::vector<std::string> stages;
    bool written;
  } cases[] = {
      {"every step on",
       true,
       nullptr,
       nullptr,
       {"准备中 0/1", "转录中 0/1", "AI 校正中 0/1", "AI 热词替换中 0/1", "AI 英文专有名词校正中 0/1",
        "AI 智能拆行中 0/1", "完成 0/1", "全部完成 1/1"},
       true},
      {"split without calls left",
       false,
       "ai_split",
       "AI调用次数不足",
       {"准备中 0/1", "转录中 0/1", "AI 热词替换中 0/1", "AI 智能拆行中 0/1",
        "AI 智能拆行跳过 0/1 (AI调用次数不足,将为你跳过AI 拆行)", "完成 0/1", "全部完成 1/1"},
       true},
      {"hot words refused otherwise",
       false,
       "hot_words_replace",
       "服务繁忙",
       {"准备中 0/1", "转录中 0/1", "AI 热词替换中 0/1", "AI 热词替换失败 0/1 ( 服务繁忙)", "失败 0/1 ( 服务繁忙)",
        "全部完成 1/1"},
       false},
  };
  // A refusal for lack of calls only skips the step: a notice is sent and the files are still
  // written. A different refusal fails the file, no later AI step starts and nothing is written.
  // The task itself reaches the final stage in both cases.
  for (const auto& k : cases) {
    // Without this, files from the row before would make the check for written output pass or fail
    // wrongly.
    fs::remove_all(project_ / "transcriptions");
    events_.clear();
    ai_.clear();
    if (k.refused_type) ai_.refuse_task(k.refused_type, k.refusal);
    auto c = config();
    c.enable_ai_correction = c.enable_ai_proper_noun_correction = k.all_steps;
    c.enable_ai_hot_words_replace = c.enable_ai_split = true;
    ::testing::internal::CaptureStdout();
    // run() returns after the loops have ended, so the captured output holds the whole log.
    run({{"m1", mp4("a", {400, 600, 800}), "clip.mp4"}}, c);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(events_.stages(), k.stages) << k.name;
    EXPECT_EQ(fs::exists(project_ / "transcriptions" / "clip.srt"), k.written) << k.name;
    if (k.all_steps) {
      std::set<std::string> types;
      for (const auto& b : ai_.bodies(AiServiceStandIn::kTaskStart)) types.insert(b["type"].get<std::string>());
      EXPECT_TRUE(types.contains("correction") && types.contains("hot_words_replace")) << types.size();
      EXPECT_FALSE(ai_.chat_inputs("hot_words").empty());
    } else if (k.written) {
      EXPECT_NE(log.find("[批量转录][AI拆行] AI调用次数不足,将为你跳过AI 拆行，原始错误: "), std::string::npos) << log;
    }
  }
}

TEST_F(BatchRun, APauseLetsTheFileFinishAndAResumeRunsThePendingOnes) {
  std::string id;
  events_.on_event = [&](const std::string& event, const Json& p) {
    // The empty id makes the hook act once, on the first file. It stays set afterwards, so the
    // resumed run isn't paused again.
    if (event == "batch_transcription_progress" && p["stage"] == "转录中" && id.empty()) {
      id = p["task_id"];
      ASSERT_TRUE(batch_tasks().pause_transcription(id).ok());
    }
  };
  run(copies(4), config());
  auto t = stored();
  EXPECT_EQ(t.status, "paused");
  EXPECT_EQ(t.completed_at, std::nullopt);
  // A pause is not a cancel: the file in progress is finished and saved, and the loop stops before
  // the next one.
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"completed", "pending", "pending", "pending"}));
  EXPECT_EQ(events_.stages().back(), "完成 0/4");

  events_.clear();
  auto resumed = resume_batch_transcription(events_.sink(), id, cancel_);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->status, "running");
  EXPECT_EQ(resumed->current_file_index, 1u);
  wait_for_batch_transcription_loops();
  // A resumed run counts only the files it has to do, so 3 of the 4 appear and numbering restarts
  // at 0. The stored task still counts all four, which is why its index ends at 3.
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"转录中 0/3", "完成 0/3", "转录中 1/3", "完成 1/3",
                                                        "转录中 2/3", "完成 2/3", "全部完成 3/3"}));
  t = stored();
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.total_files, 4u);
  EXPECT_EQ(t.completed_files, 4u);
  EXPECT_EQ(t.current_file_index, 3u);

  // The first id is known but completed, so it isn't paused; the second isn't known at all.
  const std::pair<std::string, std::string> refusals[] = {{id, "任务不在暂停状态"}, {"batch_0", "任务不存在"}};
  for (const auto& [task_id, error] : refusals) {
    auto r = resume_batch_transcription(events_.sink(), task_id, cancel_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(BatchRun, AResumeWhileThePausedLoopFinishesItsFileKeepsOneLoop) {
  std::string id;
  events_.on_event = [&](const std::string& event, const Json& p) {
    if (event == "batch_transcription_progress" && p["stage"] == "转录中" && id.empty()) {
      id = p["task_id"];
      ASSERT_TRUE(batch_tasks().pause_transcription(id).ok());
      // The loop is still inside the hook here, so it hasn't seen the pause yet. The resume must
      // let it go on and not run a second loop over the same files.
      ASSERT_TRUE(resume_batch_transcription(events_.sink(), id, cancel_).ok());
    }
  };
  // Taken before the run because only the difference is of interest. Two loops would open the
  // engine more than three times for three files.
  const int opens = testing::fake_engine_stats().opens;
  run(copies(3), config());
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"准备中 0/3", "转录中 0/3", "完成 0/3", "转录中 1/3",
                                                        "完成 1/3", "转录中 2/3", "完成 2/3", "全部完成 3/3"}));
  EXPECT_EQ(testing::fake_engine_stats().opens - opens, 3);  // every file transcribed once
  EXPECT_EQ(stored().status, "completed");
}

TEST_F(BatchRun, ACancelledFileGoesBackToPendingEvenTheLastOne) {
  // With two files the cancel hits one that has another after it; with one file it hits the last,
  // where the task could be taken for finished. Both must end as paused.
  const struct {
    int files;
    std::vector<std::string> stages;
    std::vector<std::string> statuses;
  } cases[] = {
      {2, {"准备中 0/2", "转录中 0/2", "已暂停 0/2"}, {"pending", "pending"}},
      {1, {"准备中 0/1", "转录中 0/1", "已暂停 0/1"}, {"pending"}},
  };
  for (const auto& c : cases) {
    events_.clear();
    bool sent = false;
    events_.on_event = [&](const std::string& event, const Json&) {
      // This event comes from within a transcription, so the cancel arrives in the middle of a
      // file and not between two.
      if (event == "transcription-progress" && !sent) {
        sent = true;
        cancel_->store(true);
      }
    };
    const auto task = run(copies(c.files), config());
    EXPECT_EQ(events_.stages(), c.stages) << c.files;
    auto t = stored();
    EXPECT_EQ(t.status, "paused") << c.files;
    EXPECT_EQ(statuses(t), c.statuses) << c.files;
    // Cancelling is no failure: the file counts neither as failed nor as done, and it leaves no
    // output behind.
    EXPECT_EQ(t.failed_files, 0u);
    EXPECT_EQ(t.completed_at, std::nullopt);
    EXPECT_FALSE(fs::exists(project_ / "transcriptions" / "copy0.srt"));

    events_.clear();
    events_.on_event = nullptr;
    // The shared flag is still set by the hook, so the resume has to clear it or the run would be
    // cancelled again.
    ASSERT_TRUE(resume_batch_transcription(events_.sink(), task.id, cancel_).ok());
    wait_for_batch_transcription_loops();
    EXPECT_EQ(events_.stages().back(), fmt::format("全部完成 {}/{}", c.files, c.files));
    EXPECT_EQ(stored().completed_files, static_cast<std::uint32_t>(c.files));
    EXPECT_TRUE(fs::exists(project_ / "transcriptions" / "copy0.srt"));
    // The next round checks that copy0.srt is absent, so this round's output has to go.
    fs::remove_all(project_ / "transcriptions");
  }
}

TEST_F(BatchRun, ATaskCutOffByTheProgramsExitIsResumedFromTheStore) {
  BatchTranscriptionTask cut;
  cut.id = "batch_1";  // a start in this process never makes so old an id
  cut.status = "running";
  cut.files = transcription_file_statuses(copies(3));
  cut.total_files = 3;
  cut.files[0].status = "completed";
  cut.files[1].status = "transcribing";
  cut.completed_files = 1;
  cut.config = config();
  // Replaces the whole document, so the session token has to be written again along with the task.
  const std::string app_json =
      R"({"user_session":{"user":{"key":"tok-batch-8f2"}},"batch_transcription_task":)" + records::to_text(cut) + "}";
  testing::write_file(data_ / "app.json", app_json);

  auto read = batch_tasks().current_transcription();
  ASSERT_TRUE(read.ok() && *read) << read.error();
  EXPECT_EQ((*read)->status, "paused");
  EXPECT_EQ(statuses(**read), (std::vector<std::string>{"completed", "pending", "pending"}));
  // Reading answers the task as paused but leaves the file as it was, byte for byte; only the
  // resume writes.
  EXPECT_EQ(testing::read_file(data_ / "app.json"), app_json);

  auto resumed = resume_batch_transcription(events_.sink(), cut.id, cancel_);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->current_file_index, 1u);
  wait_for_batch_transcription_loops();
  // One of the three files was done before, so the resumed run counts to two.
  EXPECT_EQ(events_.stages(),
            (std::vector<std::string>{"转录中 0/2", "完成 0/2", "转录中 1/2", "完成 1/2", "全部完成 2/2"}));
  const auto t = stored();
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.completed_files, 3u);
  EXPECT_FALSE(fs::exists(project_ / "transcriptions" / "copy0.srt"));  // it was done before the exit
  EXPECT_TRUE(fs::exists(project_ / "transcriptions" / "copy2.srt"));
}

TEST_F(BatchRun, ProjectNamesStayInsideTheProjectsFolder) {
  const fs::path root = tmp_ / "Documents" / "quorle";
  // A bad name doesn't stop the start call, which run() expects to succeed; it shows up as the
  // error of the file.
  const struct {
    std::string name;
    std::string error;  // empty: the file completes
  } cases[] = {
      {"..", "Invalid project name: \"..\""},
      {"  ", "批量转录缺少项目名称"},
      {"../../outside", ""},
  };
  for (const auto& k : cases) {
    events_.clear();
    auto c = config();
    c.project_name = k.name;
    run({{"m1", mp4("a", {400}), "clip.mp4"}}, c);
    const auto t = stored();
    if (k.error.empty()) {
      ASSERT_EQ(t.files[0].status, "completed") << k.name << ": " << t.files[0].error.value_or("");
      const fs::path srt = t.files[0].srt_path.value_or("");
      // The SRT lies at root/folder/transcriptions/clip.srt. Three steps up must give the root,
      // which holds only if "../../outside" was folded into a single folder name.
      EXPECT_EQ(srt.parent_path().parent_path().parent_path(), root) << srt;
    } else {
      EXPECT_EQ(t.files[0].error, k.error) << k.name;
    }
  }
  // Folders that would appear if a name were used as a path unchecked: ".." would lead to
  // Documents/transcriptions, and a blank name to the one directly below the root.
  EXPECT_FALSE(fs::exists(tmp_ / "transcriptions"));
  EXPECT_FALSE(fs::exists(tmp_ / "Documents" / "transcriptions"));
  EXPECT_FALSE(fs::exists(root / "transcriptions"));
}

}  // namespace
}  // namespace quorle::batch
