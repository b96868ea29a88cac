#pragma once
// Media brought into a project folder: source videos joined into a new
// project, and single files copied into a project's media folder.

#include <filesystem>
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

// Joins the videos end to end without re-encoding into
// media/<name>.merge-<stamp>.mp4, extracts its sound as the .mp3 of the same
// name, makes the project's standard folders and records both files in
// project.json. `name` is `output_name` when given, else the project name,
// made safe for a file name. The pair is one result: its names are new to
// each merge, the record's update is what makes it current, and the pair
// the record named before is removed after it. A merge stopped before that
// update leaves the earlier pair recorded, and one stopped after it leaves
// the earlier pair unrecorded: sweep_unrecorded_merges removes either.
Result<json::Json> create_new_video(const std::string& project_name, const std::vector<std::string>& video_paths,
                                    const std::optional<std::string>& output_name);

// Removes the merges' own files ("<name>.merge-<stamp>.mp4/.mp3") of this
// user in the project's media folder that its project.json does not name and
// no running merge holds.
void sweep_unrecorded_merges(const std::filesystem::path& project_folder);
// The same for every project folder, at a program's start.
void sweep_unrecorded_merged_media();

// Copies an mp4, mov, mp3 or wav file into the project's media folder as
// "<stem>_<nanoseconds since 1970>.<ext>" and answers the copy's path;
// without a project (none, or a blank name) it answers `file_path` itself.
Result<std::string> import_media_file(const std::string& file_path, const std::optional<std::string>& project_name);

}  // namespace quorle::projects
