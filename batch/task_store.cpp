/*
 * Holds the batch tasks of this process in one queue per task type and writes a task to app.json
 * when it changes. Public methods are thin wrappers over templates, which pick the queue with
 * queue<Task>() and the store key and error texts with Traits<Task>. Changes are made under the
 * queue's mutex, mostly through with_task. The store has one slot per type, so it holds the task
 * saved last; reopen_transcription and current read it back and use as_left_by_exit to adjust a
 * task that no loop here is working on.
 */
#include "batch/task_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/known_folders.h"
#include "platform/settings_store.h"
#include "projects/project_file.h"
#include "records/record.h"

namespace quorle::batch {

namespace {

// Declared without a body, so using a task type that has no specialisation fails to compile.
template <class Task>
struct Traits;

template <>
struct Traits<BatchTranscriptionTask> {
  // One key per task type: saving a second transcription task replaces the first in the store,
  // while the registry keeps both.
  static constexpr const char* key = "batch_transcription_task";
  static constexpr const char* open_error = "获取 store 失败: ";
  static constexpr const char* save_error = "保存 store 失败: ";
  // Read by recount. Files "completed", "skipped" and "failed" count as 1 done and 1 failed here,
  // but as 2 done and 1 failed for a translation.
  static constexpr bool skipped_completes = false;
  static constexpr bool pausable = true;
};

template <>
struct Traits<BatchTranslationTask> {
  static constexpr const char* key = "batch_translation_task";
  static constexpr const char* open_error = "获取 store 失败: ";
  static constexpr const char* save_error = "保存 store 失败: ";
  static constexpr bool skipped_completes = true;  // a file with nothing to translate is done
  static constexpr bool pausable = true;
};

template <>
struct Traits<BatchSynthesisTask> {
  static constexpr const char* key = "batch_synthesis_task";
  static constexpr const char* open_error = "Failed to get store: ";
  static constexpr const char* save_error = "Failed to save store: ";
  static constexpr bool skipped_completes = false;
  // Makes current() look only for a "running" task in this queue.
  static constexpr bool pausable = false;
};

template <class Task>
void recount(Task& task) {
  // Counts afresh from the file statuses instead of adding one per outcome, so reporting a file
  // twice cannot count it twice.
  std::uint32_t done = 0, failed = 0;
  for (const auto& f : task.files) {
    if (f.status == "completed" || (Traits<Task>::skipped_completes && f.status == "skipped")) ++done;
    if (f.status == "failed") ++failed;
  }
  task.completed_files = done;
  task.failed_files = failed;
}

template <class Task>
auto* find_file(Task& task, const std::string& file_id) {
  // Gives the first file with the id, or null. The pointer goes into task.files and lasts until
  // that vector changes.
  auto it = std::find_if(task.files.begin(), task.files.end(), [&](const auto& f) { return f.id == file_id; });
  return it == task.files.end() ? nullptr : &*it;
}

// A stored task that no loop of this process holds, as the program's exit
// left it. A transcription or translation task reads as a pause would have
// left it, its busy files not yet done (a cancelled file of an earlier
// version was stored "translating" in a paused task); a transcription task
// can be resumed from there. The burn-in queue cannot pause: its task has ended, and the
// files it had not finished failed.
void as_left_by_exit(BatchTranscriptionTask& t) {
  // A task that had already ended is left as it is. "paused" passes the test too, so that busy
  // files inside a paused task are reset.
  if (t.status != "running" && t.status != "paused") return;
  t.status = "paused";
  for (auto& f : t.files)
    if (f.status == "transcribing") f.status = "pending";
}

void as_left_by_exit(BatchTranslationTask& t) {
  if (t.status != "running" && t.status != "paused") return;
  t.status = "paused";
  for (auto& f : t.files)
    if (f.status == "translating") f.status = "pending";
}

void as_left_by_exit(BatchSynthesisTask& t) {
  if (t.status != "running") return;
  t.status = "completed";
  for (auto& f : t.files) {
    // Files that reached an end keep their result. With "completed", "synthesizing" and "pending"
    // the last two become "failed", and the recount gives 1 done and 2 failed.
    if (f.status == "completed" || f.status == "failed") continue;
    f.status = "failed";
    f.error = kUnfinishedAtExit;
  }
  recount(t);
}

}  // namespace

template <class Task>
struct BatchTasks::Queue {
  // Guards `tasks` and everything in it. Each type has its own mutex, so work on one queue does
  // not wait for another.
  std::mutex mu;
  std::vector<Task> tasks;  // in the order they were started

  // Call with mu held. The pointer is valid only under that lock and until a push_back, which may
  // move the vector's contents.
  Task* find(const std::string& id) {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
    return it == tasks.end() ? nullptr : &*it;
  }
};

TaskStorage app_json_storage() {
  TaskStorage s;
  // The settings file is opened anew at each call, so the functions keep no state between calls.
  s.load = [](const std::string& key) -> Result<Json> {
    auto file = platform::settings_file("app.json");
    if (!file) return fail(file.error());
    return file->get(key);
  };
  // No value means success, the reverse of a Result.
  s.save = [](const std::string& key, const Json& value) -> std::optional<StorageError> {
    auto file = platform::settings_file("app.json");
    if (!file) return StorageError{true, file.error()};
    // Sets a single key inside the document that update hands over, so the other settings in
    // app.json stay as they were read. A document that is not an object is refused, since it has
    // no keys to set.
    auto e = file->update([&](Json& doc) -> Result<void> {
      if (!doc.is_object()) return fail(file->path().string() + " does not hold a JSON object");
      doc[key] = value;
      return {};
    });
    if (!e) return std::nullopt;
    // Sorts the failure by stage: not being able to read the existing file counts as opening, the
    // rest as saving. save_task picks the matching error text from this flag.
    const bool opening = e->stage == platform::SettingsError::Read || e->stage == platform::SettingsError::Parse ||
                         e->stage == platform::SettingsError::NotObject;
    return StorageError{opening, file->describe(*e)};
  };
  return s;
}

BatchTasks::BatchTasks(TaskStorage storage, Clock clock)
    : storage_(std::move(storage)),
      clock_(std::move(clock)),
      transcription_(std::make_unique<Queue<BatchTranscriptionTask>>()),
      translation_(std::make_unique<Queue<BatchTranslationTask>>()),
      synthesis_(std::make_unique<Queue<BatchSynthesisTask>>()) {}

// Defaulted here because the unique_ptr members can delete their queues only where Queue is a
// complete type.
BatchTasks::~BatchTasks() = default;

// The three specialisations map a task type to its member, which lets the templates below be
// written once for all queues.
template <>
BatchTasks::Queue<BatchTranscriptionTask>& BatchTasks::queue() {
  return *transcription_;
}
template <>
BatchTasks::Queue<BatchTranslationTask>& BatchTasks::queue() {
  return *translation_;
}
template <>
BatchTasks::Queue<BatchSynthesisTask>& BatchTasks::queue() {
  return *synthesis_;
}

template <class Task>
Result<void> BatchTasks::save_task(const Task& task) {
  using T = Traits<Task>;
  // A returned value is the error. records::to_value turns the whole task into JSON, so each save
  // writes all its files, not just the changed one.
  if (auto e = storage_.save(T::key, records::to_value(task)))
    return fail((e->opening ? T::open_error : T::save_error) + e->text);
  return {};
}

Result<void> BatchTasks::save(const BatchTranscriptionTask& task) { return save_task(task); }
Result<void> BatchTasks::save(const BatchTranslationTask& task) { return save_task(task); }
Result<void> BatchTasks::save(const BatchSynthesisTask& task) { return save_task(task); }

template <class Task>
Result<void> BatchTasks::insert(Task task) {
  auto& q = queue<Task>();
  {
    std::lock_guard lock(q.mu);
    // An id already present is overwritten in place and keeps its position. Both branches copy,
    // because `task` is still needed for the save after the lock is released.
    if (Task* old = q.find(task.id))
      *old = task;
    else
      q.tasks.push_back(task);
  }
  return save_task(task);
}

template <class Task>
bool BatchTasks::with_task(const std::string& task_id, const std::function<void(Task&)>& change) {
  auto& q = queue<Task>();
  std::lock_guard lock(q.mu);
  Task* task = q.find(task_id);
  if (!task) return false;
  // Runs with the queue's mutex held. std::mutex is not recursive, so the callback must not call a
  // method that locks the same queue, such as with_task or translation_tokens for a translation
  // task.
  change(*task);
  (void)save_task(*task);  // the registry is the working copy; the next save catches up
  return true;
}

// The template bodies live in this .cpp file, so other files can link only against the types
// instantiated here. A new task type needs its own lines.
template Result<void> BatchTasks::insert(BatchTranscriptionTask);
template Result<void> BatchTasks::insert(BatchTranslationTask);
template Result<void> BatchTasks::insert(BatchSynthesisTask);
template bool BatchTasks::with_task(const std::string&, const std::function<void(BatchTranscriptionTask&)>&);
template bool BatchTasks::with_task(const std::string&, const std::function<void(BatchTranslationTask&)>&);
template bool BatchTasks::with_task(const std::string&, const std::function<void(BatchSynthesisTask&)>&);

template <class Task>
void BatchTasks::record_outcome(const std::string& task_id, const std::string& file_id, const std::string& status,
                                std::optional<std::string> error, std::optional<std::string> srt_path,
                                std::optional<std::string> json_path) {
  // Moving the arguments inside the callback is fine because with_task calls it at most once.
  with_task<Task>(task_id, [&](Task& t) {
    if (auto* f = find_file(t, file_id)) {
      f->status = status;
      // Error and paths are replaced even by no value, so a file that succeeds after a failure
      // loses its old error, and a caller must pass each path it wants kept.
      f->error = std::move(error);
      f->srt_path = std::move(srt_path);
      f->json_path = std::move(json_path);
    }
    recount(t);
  });
}

void BatchTasks::update_transcription(const std::string& task_id, const std::string& file_id, const std::string& status,
                                      std::optional<std::string> error, std::optional<std::string> srt_path,
                                      std::optional<std::string> json_path) {
  record_outcome<BatchTranscriptionTask>(task_id, file_id, status, std::move(error), std::move(srt_path),
                                         std::move(json_path));
}

void BatchTasks::update_translation(const std::string& task_id, const std::string& file_id, const std::string& status,
                                    std::optional<std::string> error, std::optional<std::string> srt_path,
                                    std::optional<std::string> json_path) {
  record_outcome<BatchTranslationTask>(task_id, file_id, status, std::move(error), std::move(srt_path),
                                       std::move(json_path));
}

void BatchTasks::update_synthesis(const std::string& task_id, const std::string& file_id, const std::string& status,
                                  std::optional<std::string> error, std::optional<std::string> output_path) {
  with_task<BatchSynthesisTask>(task_id, [&](BatchSynthesisTask& t) {
    if (auto* f = find_file(t, file_id)) {
      f->status = status;
      f->error = std::move(error);
      f->output_path = std::move(output_path);
    }
    recount(t);
    // Progress and stage belong to the task, not the file. A status other than "completed" or
    // "failed" resets the progress to 0 but leaves the stage alone.
    t.current_file_progress = status == "completed" ? 100.0f : 0.0f;
    if (status == "completed" || status == "failed") t.current_stage = status;
  });
}

bool BatchTasks::take_transcription_file(const std::string& task_id, const std::string& file_id) {
  auto& q = queue<BatchTranscriptionTask>();
  std::lock_guard lock(q.mu);
  BatchTranscriptionTask* task = q.find(task_id);
  // Status test and claim happen under one lock, so a pause comes either before, and no file is
  // taken, or after, and this file is already marked. False tells the caller to take no more.
  if (!task || task->status != "running") return false;
  for (std::size_t i = 0; i < task->files.size(); ++i) {
    if (task->files[i].id != file_id) continue;
    task->current_file_index = static_cast<std::uint32_t>(i);
    task->files[i].status = "transcribing";
    break;
  }
  (void)save_task(*task);  // the registry is the working copy
  return true;
}

bool BatchTasks::take_translation_file(const std::string& task_id, std::uint32_t position) {
  auto& q = queue<BatchTranslationTask>();
  std::lock_guard lock(q.mu);
  BatchTranslationTask* task = q.find(task_id);
  if (!task || task->status != "running") return false;
  // The position is recorded even when it lies past the last file; only the status change needs a
  // real entry.
  task->current_file_index = position;
  if (position < task->files.size()) task->files[position].status = "translating";
  (void)save_task(*task);  // the registry is the working copy
  return true;
}

std::pair<std::uint32_t, std::uint32_t> BatchTasks::add_translation_tokens(const std::string& task_id,
                                                                           std::uint32_t input, std::uint32_t output) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Stops at the largest 32-bit count instead of wrapping. Comparing b with kMax - a avoids an
  // overflow in the test itself: for a = 4294967290 and b = 10 the room is 5, so the result is
  // 4294967295.
  auto add = [](std::uint32_t a, std::uint32_t b) { return b > kMax - a ? kMax : a + b; };
  // Remains 0 and 0 when the task id is unknown. Otherwise the totals are copied under the lock
  // and belong to this very addition.
  std::pair<std::uint32_t, std::uint32_t> totals{0, 0};
  with_task<BatchTranslationTask>(task_id, [&](BatchTranslationTask& t) {
    t.input_tokens = add(t.input_tokens, input);
    t.output_tokens = add(t.output_tokens, output);
    totals = {t.input_tokens, t.output_tokens};
  });
  return totals;
}

Result<BatchTranscriptionTask> BatchTasks::reopen_transcription(const std::string& task_id) {
  using T = Traits<BatchTranscriptionTask>;
  auto& q = queue<BatchTranscriptionTask>();
  std::lock_guard lock(q.mu);
  BatchTranscriptionTask* task = q.find(task_id);
  if (!task) {
    // The task of an earlier run of the program, if the store still holds it.
    auto stored = storage_.load(T::key);
    if (!stored) return fail(T::open_error + stored.error());
    if (stored->is_null()) return fail("任务不存在");
    // An unreadable stored task and one with another id give the same answer as no task at all.
    auto earlier = records::from_value<BatchTranscriptionTask>(*stored);
    if (!earlier || earlier->id != task_id) return fail("任务不存在");
    // Turns a stored "running" into "paused", so the test after it refuses only tasks that had
    // already ended. Only a resumable task enters the registry.
    as_left_by_exit(*earlier);
    if (earlier->status != "paused") return fail("任务不在暂停状态");
    q.tasks.push_back(std::move(*earlier));
    // Taken after the push_back, which may have moved the vector; the lock is held on, so the
    // pointer stays valid to the end.
    task = &q.tasks.back();
  }
  // A task already "running" is refused, so a second call cannot reopen it while it is being
  // worked on.
  if (task->status != "paused") return fail("任务不在暂停状态");
  task->status = "running";
  for (std::size_t i = 0; i < task->files.size(); ++i) {
    // Points at the first unfinished file: with "completed", "failed", "pending" the index becomes
    // 2. Failed files are passed over, and without an unfinished file the index stays as it was.
    if (task->files[i].status == "pending" || task->files[i].status == "transcribing") {
      task->current_file_index = static_cast<std::uint32_t>(i);
      break;
    }
  }
  if (auto saved = save_task(*task); !saved) return fail(saved.error());
  return *task;
}

template <class Task>
void BatchTasks::finish(const std::string& task_id, const std::string& status) {
  with_task<Task>(task_id, [&](Task& t) {
    t.status = status;
    // Only a "completed" end gets a time; another status leaves completed_at untouched.
    if (status == "completed") t.completed_at = clock_();
  });
}

void BatchTasks::finish_transcription(const std::string& task_id, const std::string& status) {
  finish<BatchTranscriptionTask>(task_id, status);
}

void BatchTasks::finish_translation(const std::string& task_id, const std::string& status) {
  finish<BatchTranslationTask>(task_id, status);
}

void BatchTasks::finish_synthesis(const std::string& task_id, const std::string& status) {
  finish<BatchSynthesisTask>(task_id, status);
}

std::pair<std::uint32_t, std::uint32_t> BatchTasks::translation_tokens(const std::string& task_id) {
  auto& q = queue<BatchTranslationTask>();
  std::lock_guard lock(q.mu);
  const BatchTranslationTask* t = q.find(task_id);
  return t ? std::pair{t->input_tokens, t->output_tokens} : std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

template <class Task>
Result<std::optional<Task>> BatchTasks::current() {
  using T = Traits<Task>;
  auto& q = queue<Task>();
  std::lock_guard lock(q.mu);
  // Searched from the back, so the task started last wins when several are active. Only without an
  // active task is the store asked.
  for (auto it = q.tasks.rbegin(); it != q.tasks.rend(); ++it) {
    if (it->status == "running" || (T::pausable && it->status == "paused")) return std::optional<Task>(*it);
  }
  // Nothing stored and a record that cannot be read both answer "no task"; only a failed load is
  // an error. A stored task whose id the registry knows is returned as stored, since it ended in
  // this process and not by an exit.
  auto stored = storage_.load(T::key);
  if (!stored) return fail(T::open_error + stored.error());
  if (stored->is_null()) return std::optional<Task>();
  auto task = records::from_value<Task>(*stored);
  if (!task) return std::optional<Task>();
  // Answered, not saved: a read leaves app.json as it is.
  if (!q.find(task->id)) as_left_by_exit(*task);
  return std::optional<Task>(std::move(*task));
}

Result<std::optional<BatchTranscriptionTask>> BatchTasks::current_transcription() {
  return current<BatchTranscriptionTask>();
}
Result<std::optional<BatchTranslationTask>> BatchTasks::current_translation() {
  return current<BatchTranslationTask>();
}
Result<std::optional<BatchSynthesisTask>> BatchTasks::current_synthesis() {
  return current<BatchSynthesisTask>();
}

template <class Task>
Result<void> BatchTasks::pause(const std::string& task_id) {
  auto& q = queue<Task>();
  std::lock_guard lock(q.mu);
  Task* task = q.find(task_id);
  // Pausing an unknown task counts as done.
  if (!task) return {};
  // Only the status changes. A file already taken keeps its busy status, and the next
  // take_transcription_file or take_translation_file returns false. Unlike with_task, a failed
  // save is reported to the caller.
  task->status = "paused";
  return save_task(*task);
}

Result<void> BatchTasks::pause_transcription(const std::string& task_id) {
  return pause<BatchTranscriptionTask>(task_id);
}
Result<void> BatchTasks::pause_translation(const std::string& task_id) { return pause<BatchTranslationTask>(task_id); }

std::string new_batch_task_id(const std::string& prefix) {
  static std::mutex mu;
  static long long last = 0;
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::lock_guard lock(mu);
  // Takes the clock unless that would repeat or go back. Three calls at 1000 ms give 1000, 1001
  // and 1002, and a call at 1001 ms then gives 1003. The counter is shared by all prefixes and
  // starts again with each process.
  last = std::max(now, last + 1);
  return prefix + std::to_string(last);
}

BatchTasks& batch_tasks() {
  // Built on first use; the language makes this initialisation happen once even when several
  // threads arrive together.
  static BatchTasks tasks(app_json_storage(), projects::rfc3339_utc_now);
  return tasks;
}

}  // namespace quorle::batch
