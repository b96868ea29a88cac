#pragma once
// Media metadata into project.json: the batch audio and video imports with
// their import_media_progress payloads, the video read that never fails, and
// the video data the editor stores on an entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/record.h"
#include "records/result.h"

namespace quorle::projects {

// The payload of the `import_media_progress` event.
struct ImportMediaProgress {
  std::uint64_t current_file_index = 0;
  std::uint64_t total_files = 1;
  std::string file_name;
  std::string stage;
  float file_progress = 0;
  float overall_progress = 0;

  bool operator==(const ImportMediaProgress&) const = default;
};

// File `index` of `total` at `percent`: a total of 0 counts as 1, the
// percentage is held to 0..100, and the overall figure is
// ((percent / 100) + index) / total × 100 in single precision (not held).
ImportMediaProgress import_media_progress(std::uint64_t index, std::uint64_t total, std::string file_name,
                                          std::string_view stage, float percent);

using ImportProgressSink = std::function<void(const ImportMediaProgress&)>;

// The path's last named component ("." steps and trailing separators do not
// count), when the path has one (it does not end at the root or in "..").
std::optional<std::string> last_path_component(const std::string& path);
// The same, only when it is UTF-8.
std::optional<std::string> last_file_name(const std::string& path);

// A file name without its last dot and what follows, and what follows that
// dot; a name whose only dot opens it is its own stem and has no extension.
std::string_view file_stem(std::string_view name);
std::string_view file_extension(std::string_view name);

// The path's last component, else (none, or not UTF-8) the whole path.
std::string media_display_name(const std::string& path);

// A video's metadata object (cover_path, duration, file_path, frame_rate,
// height, video_name, width); when the container cannot be read, zeros and
// "0/1" with a "⚠️" line on standard output, and `fell_back` set.
struct VideoMetadataRead {
  json::Json metadata;
  bool fell_back = false;
};
VideoMetadataRead read_video_metadata_or_fallback(const std::string& path);

// Reads each file's metadata in turn (progress before and after each read),
// then copies it onto the entries of the project's project.json whose path is
// the file's path. The reply: success, processed, failed, errors and
// audio_data / video_data. Only a failure to store fails the call; a file that
// cannot be read is one of `errors` ("文件 PATH: REASON"), and so is one that
// ffprobe does not read as media (for audio: as media with sound). A video
// whose container, or audio whose format (m4a, aac), our own readers do not
// know falls back and never replaces values its entry already holds.
Result<json::Json> process_multiple_audio(const std::string& project_name, const std::vector<std::string>& paths,
                                          const ImportProgressSink& progress);
Result<json::Json> process_multiple_videos(const std::string& project_name, const std::vector<std::string>& paths,
                                           const ImportProgressSink& progress);

// Copies duration, width, height, frame_rate, cover_path and video_name of
// `video_data` (null where it lacks them) onto the entry for `file_path` in
// the project `project_name` under the application data folder. A missing
// entry is only warned about on standard error.
Result<void> save_video_data_to_project(const std::string& project_name, const std::string& file_path,
                                        const json::Json& video_data);

// Writes the cut points' text to `path` as given, replacing the file whole;
// missing folders are not created.
Result<void> save_cut_points(const std::string& text, const std::string& path);

}  // namespace quorle::projects

template <>
struct quorle::records::Record<quorle::projects::ImportMediaProgress> {
  using T = quorle::projects::ImportMediaProgress;
  static constexpr std::string_view name = "ImportMediaProgress";
  static constexpr auto fields = std::tuple{
      field("current_file_index", &T::current_file_index),
      field("total_files", &T::total_files),
      field("file_name", &T::file_name),
      field("stage", &T::stage),
      field("file_progress", &T::file_progress),
      field("overall_progress", &T::overall_progress),
  };
};
