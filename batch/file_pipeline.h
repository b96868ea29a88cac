#pragma once
// One file of a batch transcription: the local transcription, the AI steps
// the configuration switches on (correction, hot words, English proper nouns,
// line splitting, in this order), the SRT and JSON result files in the
// project's "transcriptions" folder and the file's entry in project.json.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "batch/progress.h"
#include "batch/settings.h"
#include "records/batch.h"
#include "records/result.h"

namespace quorle::batch {

struct BatchFileOutputs {
  std::string srt_path;
  std::string json_path;
};

// The batch settings with the service token as the key: the hot-word,
// proper-noun and splitting steps always go to the maker's service.
Result<BatchAiSettings> batch_proxy_ai_settings();

// `sink` carries the transcription's and the AI steps' events; `position`
// and `total` place the file in its run. A failure is the text of the step
// that failed, unchanged.
Result<BatchFileOutputs> process_batch_transcription_file(const EventSink& sink, const std::string& task_id,
                                                          const BatchTranscriptionFileInput& file,
                                                          const BatchTranscriptionConfig& config,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel,
                                                          std::uint32_t position, std::uint32_t total);

}  // namespace quorle::batch
