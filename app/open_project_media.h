#pragma once
// The media files of the project the page has open, for the loopback media
// route: the page names its open project in app.json ("app_config" →
// "currentProject"), and the route may serve what that project's project.json
// lists.

#include <string>
#include <vector>

#include "records/json.h"

namespace quorle::app {

// The `path`, `audio_path` and `peaks_json_path` of every media file of a
// project record, and the record's own `audio_path` and `video_path`,
// normalised; blank and relative entries are left out.
std::vector<std::string> project_media_paths(const json::Json& project);

// Whether `path` (normalised) is one of the open project's media files. Reads
// app.json and project.json afresh, so a file the page has just added counts.
bool open_project_lists(const std::string& path);

}  // namespace quorle::app
