#pragma once
// The picture size of a video, read from the stream line ffmpeg prints.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "records/result.h"

namespace quorle::media {

// The size of the first "Video:" line that names one ("1920x1080"), or
// 1280x720 with a warning when none does. Fails only when ffmpeg cannot start.
Result<std::pair<std::uint32_t, std::uint32_t>> probe_video_resolution(const std::filesystem::path& ffmpeg,
                                                                       const std::string& video);

// The size found in ffmpeg's standard error, if any.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_video_resolution(std::string_view stderr_text);

}  // namespace quorle::media
