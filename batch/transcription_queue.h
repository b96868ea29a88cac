#pragma once
// The batch transcription queue: a start makes a task of its files and runs
// them one after another in the background; a pause or a cancel stops the
// run between files, and a resume runs the files still pending.
//
// One loop works on a task at a time: a resume that arrives while the
// paused task's loop is still finishing its file lets that loop carry on.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "batch/progress.h"
#include "records/batch.h"
#include "records/result.h"

namespace quorle::batch {

// The stage of the event for a file that a cancel interrupted: it is
// "pending" again and the task "paused".
inline constexpr const char* kPausedStage = "已暂停";

// One "pending" status per input, in order.
std::vector<BatchTranscriptionFileStatus> transcription_file_statuses(
    const std::vector<BatchTranscriptionFileInput>& files);
// The inputs of the files whose status is exactly "pending", in order.
std::vector<BatchTranscriptionFileInput> pending_transcription_file_inputs(
    const std::vector<BatchTranscriptionFileStatus>& files);

// Clears `cancel`, saves the new task, sends "准备中" and starts its loop.
// The error is the save's; the task then stays registered without a loop.
Result<BatchTranscriptionTask> start_batch_transcription(EventSink sink, std::vector<BatchTranscriptionFileInput> files,
                                                         BatchTranscriptionConfig config,
                                                         std::shared_ptr<std::atomic<bool>> cancel);

// Clears `cancel` and runs a paused task's pending files. Errors: "任务不存在",
// "任务不在暂停状态", or the save's.
Result<BatchTranscriptionTask> resume_batch_transcription(EventSink sink, const std::string& task_id,
                                                          std::shared_ptr<std::atomic<bool>> cancel);

// Returns once no loop of this queue is running.
void wait_for_batch_transcription_loops();

}  // namespace quorle::batch
