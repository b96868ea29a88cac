#pragma once
// Export of a project's merged video by its cut points: one ffmpeg run cuts,
// scales and encodes into the user's file, and the export is recorded in the
// project's project.json.

#include <string>
#include <vector>

#include "records/json.h"
#include "records/media_settings.h"
#include "records/result.h"

namespace quorle::projects {

// The summary object of a finished export (success, export_path, file_size,
// duration_seconds, duration_milliseconds, duration_formatted, message).
Result<json::Json> export_video_with_cuts(const std::string& project_name,
                                          const std::vector<MediaFileData>& media_files,
                                          const std::vector<CutPointData>& cut_points,
                                          const VideoExportSettings& settings);

}  // namespace quorle::projects
