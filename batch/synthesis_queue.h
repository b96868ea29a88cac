#pragma once
// The batch burn-in queue: a start makes a task of the videos and burns their
// subtitles into them one after another in the background. Nothing pauses or
// cancels it; every file is tried and the task ends "completed".

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/progress.h"
#include "records/batch.h"
#include "records/result.h"
#include "records/subtitle_style.h"

namespace quorle::batch {

// One "pending" status per input, in order.
std::vector<BatchSynthesisFileStatus> synthesis_file_statuses(const std::vector<BatchSynthesisFileInput>& files);

// The main and vice subtitles of a dual burn: the two text lines of the
// blocks of srt_content when it holds such blocks, else main_srt_content
// and vice_srt_content. Errors: "Missing main subtitle content", "Missing
// vice subtitle content".
Result<std::pair<std::string, std::string>> dual_burn_subtitles(const BatchSynthesisFileInput& file);

std::optional<SubtitleStyle> batch_style_to_subtitle_style(const std::optional<BatchSynthesisSubtitleStyle>& style);

// Refuses an empty list ("No files available for batch synthesis"), saves
// the new task, sends "preparing" and starts its loop. A failed save is the
// error; the task then stays registered without a loop. `sink` also carries
// the burns' own `subtitle-synthesis-progress` events.
Result<BatchSynthesisTask> start_batch_synthesis(EventSink sink, std::vector<BatchSynthesisFileInput> files,
                                                 BatchSynthesisConfig config);

}  // namespace quorle::batch
