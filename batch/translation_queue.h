#pragma once
// The batch translation queue: a start makes a task of the files and
// translates them one after another in the background, adding up the tokens
// the language model used. A pause or a cancel stops the run between files;
// a paused task stays paused (a new start makes a new task).

#include <atomic>
#include <memory>
#include <vector>

#include "batch/progress.h"
#include "records/batch.h"
#include "records/result.h"

namespace quorle::batch {

// One "pending" status per input, in order.
std::vector<BatchTranslationFileStatus> translation_file_statuses(const std::vector<BatchTranslationFileInput>& files);

// Clears `cancel`, checks the mode ("translate" or "bilingual", else
// "批量翻译模式无效"), saves the new task, sends "准备中" and starts its loop.
// A failed save is the error; the task then stays registered without a loop.
Result<BatchTranslationTask> start_batch_translation(EventSink sink, std::vector<BatchTranslationFileInput> files,
                                                     BatchTranslationConfig config,
                                                     std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace quorle::batch
