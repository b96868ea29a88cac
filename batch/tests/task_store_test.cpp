/*
 * Checks the registry that tracks batch transcription, translation and synthesis tasks and mirrors
 * them into a key-value store. Most tests insert a task, change it through BatchTasks and then
 * read back either the stored JSON or the answer of a current_ call. Those reads look at the
 * registry first and then at the store, so several tests put different tasks in the two places to
 * see which one wins. The fixture's store lives in memory and can refuse access; the last test
 * uses the real app.json.
 */
#include "batch/task_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "records/record.h"
#include "testing/fixtures.h"

namespace quorle::batch {
namespace {

// A store in memory that can be told to refuse opening or saving.
struct MemoryStore {
  std::map<std::string, Json> values;
  // Counts successful writes only; a refused one leaves it unchanged.
  int saves = 0;
  // Refusing to open makes reads and writes fail; refusing to save leaves reads working.
  bool refuse_open = false;
  bool refuse_save = false;

  // Both callbacks capture this object's address, so it must stay in place as long as the
  // BatchTasks that uses them.
  TaskStorage storage() {
    return {[this](const std::string& key) -> Result<Json> {
              if (refuse_open) return fail("locked");
              auto it = values.find(key);
              // An absent key is a null value and not an error, which lets a read answer "no
              // task".
              return it == values.end() ? Json() : it->second;
            },
            [this](const std::string& key, const Json& v) -> std::optional<StorageError> {
              // The true flag marks a store that couldn't be opened. BatchTasks words its error by
              // it, as the tests of failed saves show.
              if (refuse_open) return StorageError{true, "locked"};
              if (refuse_save) return StorageError{false, "disk full"};
              ++saves;
              values[key] = v;
              return std::nullopt;
            }};
  }
};

BatchTranscriptionTask transcription(const std::string& id, const std::string& status) {
  BatchTranscriptionTask t;
  t.id = id;
  t.status = status;
  t.total_files = 2;
  t.files = {pending_status(BatchTranscriptionFileInput{"a", "/m/a.mp4", "a.mp4"}),
             pending_status(BatchTranscriptionFileInput{"b", "/m/b.mp4", "b.mp4"})};
  t.config.language = "zh";
  return t;
}

BatchTranslationTask translation(const std::string& id) {
  BatchTranslationTask t;
  t.id = id;
  t.status = "running";
  t.files = {pending_status(BatchTranslationFileInput{{"a", "/p/a", "a"}}),
             pending_status(BatchTranslationFileInput{{"b", "/p/b", "b"}})};
  t.input_tokens = 7;
  t.output_tokens = 9;
  return t;
}

// The stage is set to "burning" so that a test can tell an update that sets the stage from one
// that leaves it alone.
BatchSynthesisTask synthesis(const std::string& id, const std::string& status) {
  BatchSynthesisTask t;
  t.id = id;
  t.status = status;
  t.current_stage = "burning";
  BatchSynthesisFileInput in;
  in.id = "a";
  in.output_path = "/o/a.mp4";
  t.files = {pending_status(in, false)};
  return t;
}

template <class Task>
Task stored(const MemoryStore& store, const std::string& key) {
  // at() throws when nothing was saved under the key, so a missing save fails the test too.
  auto r = records::from_value<Task>(store.values.at(key));
  EXPECT_TRUE(r.ok()) << r.error();
  return *r;
}

class BatchTasksTest : public ::testing::Test {
 protected:
  MemoryStore store_;
  int ticks_ = 0;
  // Must come after store_ and ticks_, which its callbacks use. The clock gives a new second on
  // each call, starting at 01, so a timestamp tells which call produced it.
  BatchTasks tasks_{store_.storage(), [this] { return "2026-01-01T00:00:0" + std::to_string(++ticks_) + "+00:00"; }};
};

TEST_F(BatchTasksTest, UpdatesRecountAndSaveEvenForAnUnknownFile) {
  ASSERT_TRUE(tasks_.insert(transcription("batch_1", "running")).ok());
  tasks_.update_transcription("batch_1", "a", "completed", std::nullopt, "/t/a.srt", "/t/a.json");
  tasks_.update_transcription("batch_1", "b", "skipped", "x", std::nullopt, std::nullopt);
  auto t = stored<BatchTranscriptionTask>(store_, "batch_transcription_task");
  EXPECT_EQ(t.files[0].srt_path, "/t/a.srt");
  // "skipped" is not an outcome of a transcription file.
  EXPECT_EQ(t.completed_files, 1u);
  EXPECT_EQ(t.failed_files, 0u);

  // An unknown file: files stay, the counters are recounted and the task saved.
  store_.values.clear();
  // Plants a wrong count. The update for "zz" matches no file, yet it must bring 99 back to 1 by
  // counting the file statuses again.
  tasks_.with_task<BatchTranscriptionTask>("batch_1", [](BatchTranscriptionTask& x) { x.completed_files = 99; });
  tasks_.update_transcription("batch_1", "zz", "failed", "e", std::nullopt, std::nullopt);
  auto u = stored<BatchTranscriptionTask>(store_, "batch_transcription_task");
  EXPECT_EQ(u.files, t.files);
  EXPECT_EQ(u.completed_files, 1u);

  // An unknown task changes and saves nothing.
  const int saves = store_.saves;
  tasks_.update_transcription("nope", "a", "failed", "e", std::nullopt, std::nullopt);
  tasks_.finish_transcription("nope", "completed");
  EXPECT_EQ(store_.saves, saves);
}

TEST_F(BatchTasksTest, TranslationCountsSkippedAsCompletedAndKeepsTokens) {
  ASSERT_TRUE(tasks_.insert(translation("batch_translation_1")).ok());
  // Unlike in a transcription, a skipped file counts as completed here, so one skipped and one
  // failed file give 1 and 1.
  tasks_.update_translation("batch_translation_1", "a", "skipped", "无字幕", std::nullopt, std::nullopt);
  tasks_.update_translation("batch_translation_1", "b", "failed", "boom", std::nullopt, std::nullopt);
  auto t = stored<BatchTranslationTask>(store_, "batch_translation_task");
  EXPECT_EQ(t.completed_files, 1u);
  EXPECT_EQ(t.failed_files, 1u);
  EXPECT_EQ(tasks_.translation_tokens("batch_translation_1"), (std::pair<std::uint32_t, std::uint32_t>{7, 9}));
  EXPECT_EQ(tasks_.translation_tokens("nope"), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST_F(BatchTasksTest, TranslationTokensStopAtTheLargestCount) {
  using Totals = std::pair<std::uint32_t, std::uint32_t>;
  auto task = translation("batch_translation_2");
  // The sum 4294967195 + 1000 is past the 32-bit limit and stops at 4294967295, where wrapping
  // would give 899. The output count is added separately: 9 + 200 = 209.
  task.input_tokens = 4294967295u - 100;
  ASSERT_TRUE(tasks_.insert(task).ok());
  EXPECT_EQ(tasks_.add_translation_tokens("batch_translation_2", 1000, 200), (Totals{4294967295u, 209}));
  EXPECT_EQ(stored<BatchTranslationTask>(store_, "batch_translation_task").input_tokens, 4294967295u);
  EXPECT_EQ(tasks_.add_translation_tokens("nope", 1, 1), (Totals{0, 0}));
}

TEST_F(BatchTasksTest, SynthesisUpdateSetsProgressAndStage) {
  struct Case {
    const char* status;
    float progress;
    const char* stage;
  } cases[] = {{"completed", 100.0f, "completed"}, {"failed", 0.0f, "failed"}, {"synthesizing", 0.0f, "burning"}};
  for (const auto& c : cases) {
    // Inserting the same id again replaces the entry, so each case starts from a fresh task.
    ASSERT_TRUE(tasks_.insert(synthesis("batch_synthesis_1", "running")).ok());
    // A progress of 50 makes the reset visible: completion sets 100, the other two statuses set 0.
    tasks_.with_task<BatchSynthesisTask>("batch_synthesis_1",
                                         [](BatchSynthesisTask& t) { t.current_file_progress = 50; });
    tasks_.update_synthesis("batch_synthesis_1", "a", c.status, std::nullopt, "/o/a.mp4");
    auto t = stored<BatchSynthesisTask>(store_, "batch_synthesis_task");
    EXPECT_EQ(t.current_file_progress, c.progress) << c.status;
    EXPECT_EQ(t.current_stage, c.stage) << c.status;
    EXPECT_EQ(t.files[0].status, c.status);
  }
}

TEST_F(BatchTasksTest, FinishStampsOnlyCompletion) {
  ASSERT_TRUE(tasks_.insert(transcription("batch_1", "running")).ok());
  // Pausing goes through the same call but must leave the completion time empty.
  tasks_.finish_transcription("batch_1", "paused");
  EXPECT_EQ(stored<BatchTranscriptionTask>(store_, "batch_transcription_task").completed_at, std::nullopt);
  tasks_.finish_transcription("batch_1", "completed");
  tasks_.finish_transcription("batch_1", "completed");
  auto t = stored<BatchTranscriptionTask>(store_, "batch_transcription_task");
  EXPECT_EQ(t.status, "completed");
  // This is the clock's second reading, so one more clock call before the stamp would change the
  // expected value.
  EXPECT_EQ(t.completed_at, "2026-01-01T00:00:02+00:00");
}

TEST_F(BatchTasksTest, ReadPrefersTheRegistryThenTheStore) {
  // Nothing anywhere, and a stored value that is not a task: null.
  EXPECT_EQ(*tasks_.current_transcription(), std::nullopt);
  // A value that can't be read as a task is treated like no task, not as an error.
  store_.values["batch_transcription_task"] = 42;
  EXPECT_EQ(*tasks_.current_transcription(), std::nullopt);

  // A stored task in a final state is answered as it is.
  store_.values["batch_transcription_task"] = records::to_value(transcription("old", "completed"));
  EXPECT_EQ((*tasks_.current_transcription())->id, "old");

  // A paused registry entry wins over a different stored task.
  ASSERT_TRUE(tasks_.insert(transcription("batch_2", "running")).ok());
  ASSERT_TRUE(tasks_.pause_transcription("batch_2").ok());
  // Overwrites what insert and pause saved, so registry and store now disagree and the answer
  // shows its source.
  store_.values["batch_transcription_task"] = records::to_value(transcription("other", "completed"));
  EXPECT_EQ((*tasks_.current_transcription())->id, "batch_2");

  // The burn-in queue answers only a running entry from its registry.
  ASSERT_TRUE(tasks_.insert(synthesis("batch_synthesis_1", "paused")).ok());
  store_.values["batch_synthesis_task"] = records::to_value(synthesis("stored", "completed"));
  EXPECT_EQ((*tasks_.current_synthesis())->id, "stored");

  // The synthesis entry in the registry is paused, so the read has to go to the store and meets
  // the refusal.
  store_.refuse_open = true;
  auto broken = tasks_.current_synthesis();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Failed to get store: locked");
}

TEST_F(BatchTasksTest, ARunCutOffByTheProgramsExitIsAnsweredAsItsQueueWouldLeaveItAndNotSaved) {
  // A status such as "running" in the store with no entry in the registry means that the process
  // doing the work has ended. Transcription and translation can be resumed, so the task becomes
  // paused and its unfinished files pending. A synthesis task instead becomes completed, with its
  // unfinished files failed.
  auto cut = transcription("batch_9", "running");
  cut.files[0].status = "completed";
  cut.files[1].status = "transcribing";
  auto paused_cut = cut;
  paused_cut.status = "paused";
  auto translating = translation("batch_translation_9");
  translating.files[0].status = "skipped";
  translating.files[1].status = "translating";
  auto burning = synthesis("batch_synthesis_9", "running");
  // Makes three files: one done, one in progress and one still pending. The last two must both be
  // answered as failed.
  burning.files.push_back(burning.files[0]);
  burning.files.push_back(burning.files[0]);
  burning.files[0].status = "completed";
  burning.files[1].status = "synthesizing";
  burning.completed_files = 1;
  // Wraps the three typed reads as functions returning JSON, so that one table can check all task
  // kinds. The table keeps references to them.
  const std::function<Json()> transcribing = [&] { return records::to_value(**tasks_.current_transcription()); };
  const std::function<Json()> translated = [&] { return records::to_value(**tasks_.current_translation()); };
  const std::function<Json()> burnt_in = [&] { return records::to_value(**tasks_.current_synthesis()); };
  const struct {
    const char* key;
    Json stored;
    const std::function<Json()>& read;
    std::string status;
    std::vector<std::string> files;
  } cases[] = {
      {"batch_transcription_task", records::to_value(cut), transcribing, "paused", {"completed", "pending"}},
      {"batch_transcription_task", records::to_value(paused_cut), transcribing, "paused", {"completed", "pending"}},
      {"batch_translation_task", records::to_value(translating), translated, "paused", {"skipped", "pending"}},
      {"batch_synthesis_task", records::to_value(burning), burnt_in, "completed", {"completed", "failed", "failed"}},
  };
  for (const auto& c : cases) {
    store_.values[c.key] = c.stored;
    const Json t = c.read();
    EXPECT_EQ(t["status"], c.status) << c.key;
    std::vector<std::string> files;
    for (const auto& f : t["files"]) files.push_back(f["status"]);
    EXPECT_EQ(files, c.files) << c.key;
    // The corrected statuses are only in the answer; the stored value must be the same as before
    // the read.
    EXPECT_EQ(store_.values[c.key], c.stored) << c.key;
  }
  EXPECT_EQ(store_.saves, 0);
  // A burn-in file that never finished failed, and says why; the finished one is untouched.
  const auto burnt = *tasks_.current_synthesis();
  EXPECT_EQ(burnt->files[0].error, std::nullopt);
  EXPECT_EQ(burnt->files[1].error, kUnfinishedAtExit);
  EXPECT_EQ(burnt->failed_files, 2u);
  EXPECT_EQ(burnt->completed_files, 1u);
}

TEST_F(BatchTasksTest, AStoredTranscriptionTaskOfAnEarlierRunCanBeResumed) {
  auto cut = transcription("batch_9", "running");
  cut.files[0].status = "completed";
  cut.files[1].status = "transcribing";
  store_.values["batch_transcription_task"] = records::to_value(cut);
  // Pausing it does nothing: no loop of this process has it.
  EXPECT_TRUE(tasks_.pause_transcription("batch_9").ok());
  EXPECT_EQ(store_.saves, 0);

  // The stored task has a different id, and reopening must not pick it up in place of the one
  // asked for.
  auto other = tasks_.reopen_transcription("batch_8");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "任务不存在");

  auto t = tasks_.reopen_transcription("batch_9");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->status, "running");
  // Points at the first pending file: file 0 is completed, so work goes on at index 1.
  EXPECT_EQ(t->current_file_index, 1u);
  EXPECT_EQ(t->files[1].status, "pending");
  EXPECT_EQ(stored<BatchTranscriptionTask>(store_, "batch_transcription_task"), *t);
  // It is in the registry now: the read answers it from there, and a second resume is refused.
  EXPECT_EQ((*tasks_.current_transcription())->status, "running");
  EXPECT_EQ(tasks_.reopen_transcription("batch_9").error(), "任务不在暂停状态");

  store_.values["batch_transcription_task"] = records::to_value(transcription("batch_7", "completed"));
  // This task is only in the store, so the state check covers stored tasks as well as registered
  // ones.
  EXPECT_EQ(tasks_.reopen_transcription("batch_7").error(), "任务不在暂停状态");
  // An unreadable store has its own error, so it isn't mistaken for a task that doesn't exist.
  store_.refuse_open = true;
  EXPECT_EQ(tasks_.reopen_transcription("batch_6").error(), "获取 store 失败: locked");
}

TEST_F(BatchTasksTest, PauseOfAnUnknownTaskChangesNothing) {
  EXPECT_TRUE(tasks_.pause_translation("nope").ok());
  EXPECT_EQ(store_.saves, 0);
}

TEST_F(BatchTasksTest, FailedSavesAreReportedByPauseAndDroppedByUpdates) {
  ASSERT_TRUE(tasks_.insert(transcription("batch_1", "completed")).ok());
  store_.refuse_save = true;
  // Pause changes the registry before it saves. The caller gets the save error, but the task is
  // paused in memory all the same.
  auto r = tasks_.pause_transcription("batch_1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "保存 store 失败: disk full");
  // The registry keeps the change, and the read answers it from there.
  EXPECT_EQ((*tasks_.current_transcription())->status, "paused");

  // An update returns no error, so the refused save goes unnoticed by the caller and the new count
  // is only in the registry.
  tasks_.update_transcription("batch_1", "a", "failed", "e", std::nullopt, std::nullopt);
  EXPECT_EQ((*tasks_.current_transcription())->failed_files, 1u);

  store_.refuse_open = true;
  // Synthesis words its store errors in English and the other two kinds in Chinese, so the text
  // depends on the task type.
  EXPECT_EQ(tasks_.save(synthesis("s", "running")).error(), "Failed to get store: locked");
  EXPECT_EQ(tasks_.save(translation("t")).error(), "获取 store 失败: locked");
}

// A save has to read the whole document first, because the other keys in it must be kept.
TEST(AppJsonStorage, KeepsOtherKeysAndTellsAReadFailureFromAWriteFailure) {
  testing::TempDir data;
  testing::ScopedEnv home("XDG_DATA_HOME", data.path().string());
  const auto app_json = data.path() / "com.quorle" / "app.json";
  std::filesystem::create_directories(app_json.parent_path());
  testing::write_file(app_json, R"({"keep":1})");
  BatchTasks tasks(app_json_storage(), [] { return std::string("t"); });
  ASSERT_TRUE(tasks.save(transcription("batch_1", "running")).ok());
  auto doc = json::parse(testing::read_file(app_json));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["keep"], 1);
  EXPECT_EQ((*doc)["batch_transcription_task"]["id"], "batch_1");

  // A document that can't be parsed can't be merged, so the save fails as a read error and the
  // file keeps its bytes.
  testing::write_file(app_json, "{broken");
  auto r = tasks.save(transcription("batch_1", "running"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("获取 store 失败: ")) << r.error();
  EXPECT_EQ(testing::read_file(app_json), "{broken");
}

}  // namespace
}  // namespace quorle::batch
