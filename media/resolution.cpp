/*
 * Runs ffmpeg on a video, decoding into the null muxer so that no file is written, and reads the
 * picture size out of what it prints on standard error. The text is cut into lines, each "Video:"
 * line into words, and the first word shaped like 1920x1080 is the answer. The parsing stands
 * apart from the run, so it can be used on any captured text.
 */
#include "media/resolution.h"

#include <cstdio>
#include <string>

#include "media/ffmpeg.h"
#include "media/text_util.h"
#include "platform/process.h"
#include "records/utf8.h"
#include "text/text_split.h"

namespace quorle::media {

namespace {

std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of_word(std::string_view w) {
  // Codec names such as "libx264" also hold an 'x' and must not be taken for a size.
  if (w.find('x') == std::string_view::npos || w.find("x264") != std::string_view::npos ||
      w.find("x265") != std::string_view::npos) {
    return std::nullopt;
  }
  auto x = w.find('x');
  if (w.find('x', x + 1) != std::string_view::npos) return std::nullopt;
  auto width = parse_u32(w.substr(0, x));
  auto height = parse_u32(w.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_video_resolution(std::string_view text) {
  for (std::string_view line : text::text_lines(text)) {
    auto at = line.find("Video:");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 6);
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && is_ascii_space(rest[i])) ++i;
      std::size_t j = i;
      while (j < rest.size() && !is_ascii_space(rest[j])) ++j;
      if (j > i) {
        // A "Video:" line without a size doesn't end the search: the next such line is tried.
        if (auto size = size_of_word(rest.substr(i, j - i))) return size;
      }
      i = j;
    }
  }
  return std::nullopt;
}

Result<std::pair<std::uint32_t, std::uint32_t>> probe_video_resolution(const std::filesystem::path& ffmpeg,
                                                                       const std::string& video) {
  auto args = local_input(video);
  args.insert(args.end(), {"-f", "null", "-"});
  auto run = platform::run_process(ffmpeg, args);
  if (!run) return fail("Failed to run ffmpeg: " + run.error());
  // The exit status isn't looked at: whatever was printed is searched.
  if (auto size = parse_video_resolution(utf8::lossy(run->err))) return *size;
  std::printf("⚠️ 无法获取视频分辨率，使用默认值 1280x720\n");
  std::fflush(stdout);
  return std::pair<std::uint32_t, std::uint32_t>{1280, 720};
}

}  // namespace quorle::media
