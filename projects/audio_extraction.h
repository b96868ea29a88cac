#pragma once
// A video's sound as 16 kHz mono 16-bit WAV, with progress read from ffmpeg's
// own progress report while it runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace quorle::projects {

// "<name>_audio_<path key>.wav": the name is the video's file stem (else
// `video_name`) trimmed, with the file-name-unsafe characters replaced and
// dots and spaces cut from both ends ("video" when nothing is left).
std::string extraction_wav_file_name(const std::string& video_path, const std::string& video_name);

// The share of `duration` seconds (0 to 100) that one line of ffmpeg's
// progress report has reached; nothing for other lines or no duration.
std::optional<double> extraction_progress_percent(std::string_view line, double duration);

// The import_media_progress payload of an extraction: the figures of an
// import step, widened to double and keyed in byte order.
json::Json extraction_progress_payload(std::uint64_t index, std::uint64_t total, const std::string& file_name,
                                       std::string_view stage, float file_progress);

struct AudioExtraction {
  std::string video_path;
  std::string output_dir;
  std::string video_name;
};

using StageProgress = std::function<void(std::string_view stage, float file_progress)>;

// Writes the WAV into `output_dir` and answers its path. An earlier file of
// that name is replaced only by a WAV of the source's length; when ffmpeg
// fails or writes anything else it stays as it was. Progress runs from
// 35 to 50: 35 at the start, one step per progress line, 50 once the file is
// there.
Result<std::string> extract_audio_from_video(const AudioExtraction& job, const StageProgress& progress);

}  // namespace quorle::projects
