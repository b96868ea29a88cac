#include "batch/transcription_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "batch/file_pipeline.h"
#include "batch/task_store.h"
#include "platform/thread_pool.h"
#include "projects/project_file.h"
#include "records/record.h"

namespace quorle::batch {

namespace {

using Inputs = std::vector<BatchTranscriptionFileInput>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The tasks that have a loop. A loop decides to stop, and a resume decides
// whether a loop is still there, under the same mutex, so a resume never
// meets a loop that has already chosen to end.
struct Loops {
  std::mutex mu;
  std::condition_variable idle;
  std::set<std::string> running;

  void ended(const std::string& id) {  // under `mu`
    running.erase(id);
    idle.notify_all();
  }
};

Loops& loops() {
  static Loops l;
  return l;
}

void run_batch_transcription(const EventSink& sink, const std::string& id, const Inputs& files,
                             const BatchTranscriptionConfig& config, const CancelFlag& cancel) {
  auto& tasks = batch_tasks();
  auto& l = loops();
  const auto n = static_cast<std::uint32_t>(files.size());
  auto stop_paused = [&] {
    std::lock_guard lock(l.mu);
    tasks.finish_transcription(id, "paused");
    l.ended(id);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& file = files[i];
    {
      std::lock_guard lock(l.mu);
      if (cancel->load()) {
        tasks.finish_transcription(id, "paused");
        l.ended(id);
        return;
      }
      if (!tasks.take_transcription_file(id, file.id)) {  // paused, or gone
        l.ended(id);
        return;
      }
    }
    emit_batch_transcription_progress(sink, id, i, n, file, 0.0f, "转录中");
    auto r = process_batch_transcription_file(sink, id, file, config, cancel, i, n);
    if (r) {
      tasks.update_transcription(id, file.id, "completed", std::nullopt, r->srt_path, r->json_path);
      emit_batch_transcription_progress(sink, id, i, n, file, 100.0f, "完成");
      continue;
    }
    // A file the user interrupted has not failed: it goes back to the pending
    // ones and the task waits for a resume, even after its last file. Its
    // event says so, so the page shows no failure for it.
    if (cancel->load()) {
      tasks.update_transcription(id, file.id, "pending", std::nullopt, std::nullopt, std::nullopt);
      emit_batch_transcription_progress(sink, id, i, n, file, 0.0f, kPausedStage);
      return stop_paused();
    }
    tasks.update_transcription(id, file.id, "failed", r.error(), std::nullopt, std::nullopt);
    emit_batch_transcription_step_result(sink, id, i, n, file, 0.0f, "失败", r.error());
  }
  tasks.finish_transcription(id, "completed");
  emit_batch_transcription_run_progress(sink, id, n, n, 100.0f, "全部完成");
  std::lock_guard lock(l.mu);
  l.ended(id);
}

// Under the loops' mutex, with the task registered as running.
void spawn_loop(EventSink sink, std::string id, Inputs files, BatchTranscriptionConfig config, CancelFlag cancel) {
  loops().running.insert(id);
  platform::shared_pool().submit(
      [sink = std::move(sink), id = std::move(id), files = std::move(files), config = std::move(config),
       cancel = std::move(cancel)] { run_batch_transcription(sink, id, files, config, cancel); });
}

}  // namespace

std::vector<BatchTranscriptionFileStatus> transcription_file_statuses(const Inputs& files) {
  std::vector<BatchTranscriptionFileStatus> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    BatchTranscriptionFileStatus s;
    s.id = f.id;
    s.path = f.path;
    s.name = f.name;
    s.status = "pending";
    out.push_back(std::move(s));
  }
  return out;
}

Inputs pending_transcription_file_inputs(const std::vector<BatchTranscriptionFileStatus>& files) {
  Inputs out;
  for (const auto& f : files) {
    if (f.status == "pending") out.push_back({f.id, f.path, f.name});
  }
  return out;
}

Result<BatchTranscriptionTask> start_batch_transcription(EventSink sink, Inputs files, BatchTranscriptionConfig config,
                                                         CancelFlag cancel) {
  cancel->exchange(false);
  auto task = new_batch_task<BatchTranscriptionTask>("batch_", transcription_file_statuses(files), config, "准备中");
  if (auto saved = batch_tasks().insert(task); !saved) return fail(saved.error());
  emit_batch_transcription_run_progress(sink, task.id, 0, task.total_files, 0.0f, "准备中");
  std::lock_guard lock(loops().mu);
  spawn_loop(std::move(sink), task.id, std::move(files), std::move(config), std::move(cancel));
  return task;
}

Result<BatchTranscriptionTask> resume_batch_transcription(EventSink sink, const std::string& task_id,
                                                          CancelFlag cancel) {
  std::lock_guard lock(loops().mu);
  cancel->exchange(false);
  auto task = batch_tasks().reopen_transcription(task_id);
  if (!task) return fail(task.error());
  // A loop still finishing the file it had when the task was paused finds
  // the task running at its next file and goes on with the pending ones.
  if (!loops().running.contains(task_id))
    spawn_loop(std::move(sink), task_id, pending_transcription_file_inputs(task->files), task->config,
               std::move(cancel));
  return task;
}

void wait_for_batch_transcription_loops() {
  auto& l = loops();
  std::unique_lock lock(l.mu);
  l.idle.wait(lock, [&] { return l.running.empty(); });
}

}  // namespace quorle::batch
