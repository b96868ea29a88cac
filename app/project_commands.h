#pragma once
// Bodies of the project file and media library commands.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands.h"

namespace quorle::app {

Result<Answer> save_project(Call& call);
Result<Answer> load_project(Call& call);
Result<Answer> create_result_directory(Call& call);
Result<Answer> save_video_data_to_project(Call& call);
Result<Answer> save_cut_points(Call& call);
Result<Answer> get_video_data(Call& call);
Result<Answer> get_audio_data(Call& call);
Result<Answer> get_video_duration(Call& call);
Result<Answer> process_multiple_audio(Call& call);
Result<Answer> process_multiple_videos(Call& call);
Result<Answer> extract_audio_from_video_command(Call& call);
Result<Answer> generate_waveform_peaks_json(Call& call);
Result<Answer> timeline_to_media_command(Call& call);
Result<Answer> timeline_to_mp3_command(Call& call);
Result<Answer> create_new_video(Call& call);
Result<Answer> import_media_file(Call& call);
// The window's save of the open project: its changes applied to project.json
// as it is on disk, under the lock every writer takes; replies the record now
// in the file, so the window sees what other programs wrote. A file that does
// not exist yet gets the whole `record`.
Result<Answer> save_project_changes(Call& call);
// Removes the media entries the window has taken into the project from
// cli_result.json, under its lock: entries a command-line run added since the
// window read the file stay for the next check. Replies how many are left.
Result<Answer> clear_cli_result_entries(Call& call);

// Sends import_media_progress for file `index` of `total` at `percent` to
// every window; never fails and does not wait.
void emit_import_media_progress(const AppContext& app, std::uint64_t index, std::uint64_t total, std::string file_name,
                                std::string_view stage, float percent);

}  // namespace quorle::app
