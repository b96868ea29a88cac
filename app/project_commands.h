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

// Sends import_media_progress for file `index` of `total` at `percent` to
// every window; never fails and does not wait.
void emit_import_media_progress(const AppContext& app, std::uint64_t index, std::uint64_t total, std::string file_name,
                                std::string_view stage, float percent);

}  // namespace quorle::app
