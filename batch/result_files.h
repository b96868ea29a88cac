#pragma once
// The result files of one batch file: an SRT file and a JSON result file side
// by side in the project's "transcriptions" folder, named after the file's
// display name.

#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"
#include "records/segment.h"

namespace quorle::batch {

// The display name without its media extension (mp4, wav, ...; other
// extensions stay), trimmed, safe as a file name: characters a file name
// cannot hold become "_", and a name that is empty, "." or ".." gives "output".
std::string batch_file_basename(const std::string& name);

// One segment as the result files and project.json hold it: {end, id, start,
// text, words [{end, start, word}]}; the caller chooses the form of the id.
json::Json segment_result_json(const Segment& segment, json::Json id);

// HH:MM:SS,mmm; a negative or non-finite time is 00:00:00,000.
std::string batch_srt_time(double seconds);

// Writes the SRT and the JSON file of `segments`. Both are staged before
// either replaces its file, so a failure leaves the earlier pair whole.
// Errors: "写入 SRT 文件失败: ..." or "写入 JSON 文件失败: ...".
Result<void> write_batch_transcription_outputs(const std::vector<Segment>& segments, const std::string& srt_path,
                                               const std::string& json_path, const std::string& language,
                                               const std::string& generated_at);

}  // namespace quorle::batch
