#pragma once
// Media brought into a project folder: source videos joined into a new
// project, and single files copied into a project's media folder.

#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::projects {

// The concat demuxer's list for `paths`: one "file '…'" line each, a quote in
// a path written as '\''. A path holding a line break would end its line and
// could add directives: it is refused.
Result<std::string> concat_list_text(const std::vector<std::string>& paths);

// Joins the videos end to end without re-encoding into media/<name>.mp4,
// extracts its sound as media/<name>.mp3, makes the project's standard
// folders and records both files in project.json. `name` is `output_name`
// when given, else the project name, made safe for a file name.
Result<json::Json> create_new_video(const std::string& project_name, const std::vector<std::string>& video_paths,
                                    const std::optional<std::string>& output_name);

// Copies an mp4, mov, mp3 or wav file into the project's media folder as
// "<stem>_<nanoseconds since 1970>.<ext>" and answers the copy's path;
// without a project (none, or a blank name) it answers `file_path` itself.
Result<std::string> import_media_file(const std::string& file_path, const std::optional<std::string>& project_name);

}  // namespace quorle::projects
