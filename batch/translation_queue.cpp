/*
 * Registers a list of files as a task and works through it on a background loop. The task store
 * holds the state, which the loop reaches by the task's id, and the sink is told of each change
 * after the store has it. The cancel flag is shared with the caller; the loop reads it before
 * taking a file and again when one fails.
 */
#include "batch/translation_queue.h"

#include "batch/running_loops.h"
#include "batch/task_store.h"
#include "batch/translation_file.h"
#include "projects/project_file.h"

namespace quorle::batch {

namespace {

using Inputs = std::vector<BatchTranslationFileInput>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Kind = BatchTranslationFileOutcome::Kind;

void run_batch_translation(const EventSink& sink, const std::string& id, const Inputs& files,
                           const BatchTranslationConfig& config, const CancelFlag& cancel) {
  auto& tasks = batch_tasks();
  const auto n = static_cast<std::uint32_t>(files.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& file = files[i];
    // Read before the file is taken, so a pause seen here leaves the file's status as it was.
    if (cancel->load()) return tasks.finish_translation(id, "paused");
    // The one way out that does not finish the task: its stored state is left as found.
    if (!tasks.take_translation_file(id, i)) return;  // paused, or gone
    emit_batch_translation_progress(sink, id, i, n, file, 0.0f, "翻译中");
    const auto outcome = process_batch_translation_file(sink, id, file, config, cancel, i, n);
    switch (outcome.kind) {
      case Kind::Completed: {
        // Only completed files add tokens; the other cases just read the totals. The event carries
        // the task's sums: after files of 100 and 50 input tokens it shows 150.
        const auto [in, out] = tasks.add_translation_tokens(id, outcome.input_tokens, outcome.output_tokens);
        tasks.update_translation(id, file.id, "completed", std::nullopt, outcome.srt_path, outcome.json_path);
        emit_batch_translation_totals(sink, id, i, n, &file, 100.0f, "完成", std::nullopt, in, out);
        break;
      }
      case Kind::Skipped: {
        const auto [in, out] = tasks.translation_tokens(id);
        tasks.update_translation(id, file.id, "skipped", outcome.message, std::nullopt, std::nullopt);
        emit_batch_translation_totals(sink, id, i, n, &file, 100.0f, "跳过", outcome.message, in, out);
        break;
      }
      case Kind::Failed: {
        // A file the user interrupted has not failed: as in the transcription
        // queue it goes back to the pending ones (a stored "translating"
        // would outlive the run), and the run pauses without reporting it.
        if (cancel->load()) {
          tasks.update_translation(id, file.id, "pending", std::nullopt, std::nullopt, std::nullopt);
          return tasks.finish_translation(id, "paused");
        }
        // A failure does not end the run; the loop goes on to the next file.
        tasks.update_translation(id, file.id, "failed", outcome.message, std::nullopt, std::nullopt);
        const auto [in, out] = tasks.translation_tokens(id);
        emit_batch_translation_totals(sink, id, i, n, &file, 0.0f, "失败", outcome.message, in, out);
        break;
      }
    }
  }
  // Reached even when files failed or were skipped, with an empty list, and when a cancel came
  // during the last file but that file did not fail.
  tasks.finish_translation(id, "completed");
  const auto [in, out] = tasks.translation_tokens(id);
  emit_batch_translation_totals(sink, id, n, n, nullptr, 100.0f, "全部完成", std::nullopt, in, out);
}

}  // namespace

std::vector<BatchTranslationFileStatus> translation_file_statuses(const Inputs& files) {
  std::vector<BatchTranslationFileStatus> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(pending_status(f));
  return out;
}

Result<BatchTranslationTask> start_batch_translation(EventSink sink, Inputs files, BatchTranslationConfig config,
                                                     CancelFlag cancel) {
  // A flag still set from an earlier run would pause this one before its first file. It is cleared
  // even when the mode is then refused.
  cancel->exchange(false);
  if (config.translation_mode != "bilingual" && config.translation_mode != "translate")
    return fail("批量翻译模式无效");
  auto task =
      new_batch_task<BatchTranslationTask>("batch_translation_", translation_file_statuses(files), config, "准备中");
  if (auto saved = batch_tasks().insert(task); !saved) return fail(saved.error());
  // Sent before the loop is spawned, so it comes ahead of the loop's own events, and while `sink`
  // has not yet been moved from.
  emit_batch_translation_totals(sink, task.id, 0, task.total_files, nullptr, 0.0f, "准备中", std::nullopt, 0, 0);
  // The loop outlives this call, so it owns all it uses; the id is copied because `task` is still
  // to be returned.
  background_loops().spawn([sink = std::move(sink), id = task.id, files = std::move(files),
                            config = std::move(config), cancel = std::move(cancel)] {
    run_batch_translation(sink, id, files, config, cancel);
  });
  return task;
}

}  // namespace quorle::batch
