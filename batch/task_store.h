#pragma once
// The tasks of the three batch queues (transcription, translation, subtitle
// burn-in): every task started in this process, kept in one registry per
// queue, and the last saved task of each queue under its app.json key, where
// the page finds it again after a restart.
//
// A change of a task is made under its queue's mutex and written whole to the
// store before the mutex is released, so a change and its save are never
// interleaved with another change of the same queue. The store's own lock is
// always taken second.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "projects/project_file.h"
#include "records/batch.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::batch {

using json::Json;

// The error of a burn-in file that the program's exit left unfinished.
inline constexpr const char* kUnfinishedAtExit = "程序已退出，未完成";

// How saving a task failed: the store could not be opened (read or parsed)
// or could not be written.
struct StorageError {
  bool opening = false;
  std::string text;  // the store's own words
};

// Where the last task of each queue is kept between runs.
struct TaskStorage {
  // The value stored under `key`, null when there is none.
  std::function<Result<Json>(const std::string& key)> load;
  // Replaces the value under `key`, leaving every other key alone.
  std::function<std::optional<StorageError>(const std::string& key, const Json& value)> save;
};

// app.json of the application data folder.
TaskStorage app_json_storage();

// The batch time stamp of this moment (UTC, RFC 3339, "+00:00").
using Clock = std::function<std::string()>;

// The registries of the three queues and the store they save to.
class BatchTasks {
 public:
  BatchTasks(TaskStorage storage, Clock clock);
  ~BatchTasks();
  BatchTasks(const BatchTasks&) = delete;
  BatchTasks& operator=(const BatchTasks&) = delete;

  // Writes the whole task under its queue's key. Takes no registry lock: a
  // caller saving a registry entry holds the queue's mutex (see `with_task`).
  Result<void> save(const BatchTranscriptionTask& task);
  Result<void> save(const BatchTranslationTask& task);
  Result<void> save(const BatchSynthesisTask& task);

  // Adds a task to its registry (replacing one with the same id) and saves it.
  template <class Task>
  Result<void> insert(Task task);

  // Runs `change` on the registry entry `task_id` under its queue's mutex and
  // saves the entry afterwards (a failed save is dropped: the registry keeps
  // the change). False when the registry has no such task; nothing is saved.
  template <class Task>
  bool with_task(const std::string& task_id, const std::function<void(Task&)>& change);

  // The outcome of one file: its state and texts (absent ones clear the
  // field), then the counters recounted, then the task saved. An unknown file
  // id changes no file but still recounts and saves; an unknown task id
  // changes nothing.
  void update_transcription(const std::string& task_id, const std::string& file_id, const std::string& status,
                            std::optional<std::string> error, std::optional<std::string> srt_path,
                            std::optional<std::string> json_path);
  void update_translation(const std::string& task_id, const std::string& file_id, const std::string& status,
                          std::optional<std::string> error, std::optional<std::string> srt_path,
                          std::optional<std::string> json_path);
  // The burn-in update also sets the task's progress (100 when "completed",
  // else 0) and its stage ("completed" or "failed"; other states keep it).
  void update_synthesis(const std::string& task_id, const std::string& file_id, const std::string& status,
                        std::optional<std::string> error, std::optional<std::string> output_path);

  // A running task's file taken by its loop: the file becomes the current one
  // and "transcribing", and the task is saved. False, with nothing changed,
  // when the task is unknown or not running.
  bool take_transcription_file(const std::string& task_id, const std::string& file_id);

  // The same for a translation task, whose file is found by its position
  // (two inputs may share an id).
  bool take_translation_file(const std::string& task_id, std::uint32_t position);

  // Adds a completed file's tokens to the task's totals, each stopping at
  // the largest 32-bit count, and saves. The new totals; (0, 0) for an
  // unknown task.
  std::pair<std::uint32_t, std::uint32_t> add_translation_tokens(const std::string& task_id, std::uint32_t input,
                                                                 std::uint32_t output);

  // A paused task set running again, its current file the first one not yet
  // done; saved under the mutex. A stored task of an earlier run of the
  // program, as `current_transcription` answers it, is taken into the
  // registry first. Errors: "任务不存在", "任务不在暂停状态", or the store's
  // (the registry keeps the change).
  Result<BatchTranscriptionTask> reopen_transcription(const std::string& task_id);

  // Sets the task's state; "completed" also stamps `completed_at`.
  void finish_transcription(const std::string& task_id, const std::string& status);
  void finish_translation(const std::string& task_id, const std::string& status);
  void finish_synthesis(const std::string& task_id, const std::string& status);

  // The translation task's token totals; (0, 0) for an unknown task.
  std::pair<std::uint32_t, std::uint32_t> translation_tokens(const std::string& task_id);

  // The queue's current task: a running or paused registry entry (burn-in:
  // running only), newest first; else the stored task, null when there is
  // none or it is not a task. A stored task that no registry of this process
  // holds was cut off when the program stopped, and is answered (not saved)
  // as the exit left it: a "running" or "paused" transcription task and a
  // "running" translation task as "paused", their busy files "pending"; a
  // "running" burn-in task as "completed", its unfinished files "failed"
  // with kUnfinishedAtExit. A cut-off burn's staged video is the start's to
  // sweep, by its note (platform/output_notes.h).
  Result<std::optional<BatchTranscriptionTask>> current_transcription();
  Result<std::optional<BatchTranslationTask>> current_translation();
  Result<std::optional<BatchSynthesisTask>> current_synthesis();

  // Sets a registry task "paused" whatever its state and saves it; the save's
  // failure is the error, the registry stays paused. An unknown id changes
  // nothing.
  Result<void> pause_transcription(const std::string& task_id);
  Result<void> pause_translation(const std::string& task_id);

 private:
  template <class Task>
  struct Queue;
  template <class Task>
  Queue<Task>& queue();
  template <class Task>
  Result<void> save_task(const Task& task);
  template <class Task>
  Result<std::optional<Task>> current();
  template <class Task>
  Result<void> pause(const std::string& task_id);
  template <class Task>
  void record_outcome(const std::string& task_id, const std::string& file_id, const std::string& status,
                      std::optional<std::string> error, std::optional<std::string> srt_path,
                      std::optional<std::string> json_path);
  template <class Task>
  void finish(const std::string& task_id, const std::string& status);

  TaskStorage storage_;
  Clock clock_;
  std::unique_ptr<Queue<BatchTranscriptionTask>> transcription_;
  std::unique_ptr<Queue<BatchTranslationTask>> translation_;
  std::unique_ptr<Queue<BatchSynthesisTask>> synthesis_;
};

// `prefix` and the Unix milliseconds of this moment; an id already given in
// this process moves on to the next millisecond, so two starts within one
// millisecond never share a task.
std::string new_batch_task_id(const std::string& prefix);

// A new "running" task of `files` with the queue's id prefix, started now.
template <class Task>
Task new_batch_task(const std::string& prefix, decltype(Task::files) files, decltype(Task::config) config,
                    const std::string& stage) {
  Task task;
  task.id = new_batch_task_id(prefix);
  task.status = "running";
  task.total_files = static_cast<std::uint32_t>(files.size());
  task.files = std::move(files);
  task.config = std::move(config);
  task.started_at = projects::rfc3339_utc_now();
  task.current_stage = stage;
  return task;
}

// The process-wide registries, saving to app.json.
BatchTasks& batch_tasks();

}  // namespace quorle::batch
