#pragma once
// Copies a batch file's result into its media entry of the project's
// project.json, so the project shows the subtitles without a re-import.

#include <optional>
#include <string>
#include <vector>

#include "records/batch.h"
#include "records/json.h"
#include "records/result.h"
#include "records/segment.h"

namespace quorle::batch {

// The first entry whose id, path, audio_path (against the file's path) or
// name equals the file's; exact byte comparison, texts only.
json::Json* find_media_file_entry(json::Json& media_files, const BatchTranscriptionFileInput& file);

// The project's form of segments: ids "0", "1", ...; words as {word, start, end}.
json::Json segments_to_project_json(const std::vector<Segment>& segments);

// Writes the language, the SRT text read back from `srt_path`, the segments
// and `now` into the file's media entry and marks the project changed. A
// project without project.json, or without the file among its media, is left
// alone and is not a failure. The file is changed under the project folder's
// lock and replaced whole.
Result<void> sync_batch_result_to_project(const BatchTranscriptionConfig& config,
                                          const BatchTranscriptionFileInput& file,
                                          const std::vector<Segment>& segments, const std::string& srt_path,
                                          const std::string& now);

}  // namespace quorle::batch
