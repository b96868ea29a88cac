#pragma once
// An editor's exported timeline rendered into a project's media folder: the
// audio clips mixed into "<name>.mp3", the video clips joined into
// "<name>.mp4". The two are separate files, each committed once checked: no
// record names them as a pair, and a run stopped between them leaves the new
// sound beside the earlier video.

#include <string>

#include "records/json.h"
#include "records/media_settings.h"
#include "records/result.h"

namespace quorle::projects {

// Renders both and answers, as JSON text, {"result": {...}, "success": true}
// or {"error": text, "result": {}, "success": false}; it never fails. A file
// is named in the result only when this run wrote it (else its path is "").
std::string timeline_to_media(const std::string& timeline_json, const std::string& project_dir,
                              const std::string& timeline_name);

// Renders the audio clips only; errors are the text of a timeline error. The
// audio file is "" when there were no audio clips to write.
Result<TimelineAudioInfo> timeline_to_mp3(const std::string& timeline_json, const std::string& project_dir,
                                          const std::string& timeline_name);

}  // namespace quorle::projects
