/*
 * Runs ffprobe on a local file and reads its key=value output line by line. One probe answers
 * which stream kinds a file holds and gives a readable reason for each failure; the other measures
 * the first audio stream and turns every failure into an empty result. Both locate ffprobe anew
 * and start one process per call, waiting for its output before parsing.
 */
#include "media/media_probe.h"

#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "media/audio_info.h"
#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/text_util.h"
#include "platform/process.h"
#include "records/utf8.h"
#include "text/text_split.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

// ffprobe's complaint without the input's name: its last line, after the last ": ".
std::string ffprobe_reason(const std::string& err) {
  std::string_view text = utf8::trim(err);
  if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text = utf8::trim(text.substr(nl + 1));
  // "clip.txt: Invalid data found" becomes "Invalid data found". Searching from the end keeps this
  // working when the file name itself contains ": ".
  if (const auto colon = text.rfind(": "); colon != std::string_view::npos) text = text.substr(colon + 2);
  return text.empty() ? std::string("ffprobe 未给出原因") : utf8::lossy(text);
}

}  // namespace

Result<MediaStreams> probe_media_streams(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) return fail("文件不存在");
  if (!fs::is_regular_file(status)) return fail("不是文件");
  // file_size reports failure through `ec`; a size that cannot be read is not called empty, and
  // ffprobe gets to judge the file.
  if (fs::file_size(path, ec) == 0 && !ec) return fail("文件为空");
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return fail(ffprobe.error());
  std::vector<std::string> args = {
      "-v", "error", "-show_entries", "stream=codec_type:format=duration", "-of", "default=noprint_wrappers=1"};
  for (auto& a : local_input(path)) args.push_back(std::move(a));
  auto run = platform::run_process(*ffprobe, args);
  if (!run) return fail("执行 ffprobe 失败：" + run.error());
  if (!run->success()) return fail("无法识别为音频或视频: " + ffprobe_reason(run->err));
  MediaStreams streams;
  // Walks the output without copying it. The last line may lack a newline, in which case all that
  // is left is consumed and the loop ends.
  for (std::string_view rest = run->out; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = utf8::trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line == "codec_type=audio") streams.audio = true;
    if (line == "codec_type=video") streams.video = true;
    if (line.starts_with("duration=")) {
      // A value that does not parse leaves the duration unset and does not fail the probe.
      if (auto seconds = parse_ffprobe_duration(std::string(line.substr(9)))) streams.duration = *seconds;
    }
  }
  if (!streams.audio && !streams.video) return fail("文件中没有音频或视频流");
  return streams;
}

std::optional<double> probe_audio_stream_duration(const std::string& path) {
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return std::nullopt;
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-select_streams",
                                   "a:0",
                                   "-show_entries",
                                   "stream=duration:stream_tags=DURATION",
                                   "-of",
                                   "default=noprint_wrappers=1"};
  for (auto& a : local_input(path)) args.push_back(std::move(a));
  auto run = platform::run_process(*ffprobe, args);
  if (!run || !run->success()) return std::nullopt;
  // Held back until all lines are read, because the stream's own duration wins wherever it appears
  // in the output.
  std::optional<double> tagged;
  for (std::string_view rest = run->out; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = utf8::trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with("duration=")) {
      // A value that is not a finite number is passed over, leaving the tag as the fallback.
      if (auto seconds = parse_float(line.substr(9)); seconds && std::isfinite(*seconds)) return *seconds;
    } else if (line.starts_with("TAG:DURATION=")) {  // Matroska's "HH:MM:SS.fraction"
      const auto parts = text::split_on(line.substr(13), ":");
      if (parts.size() != 3) continue;
      double seconds = 0;
      bool read = true;
      for (auto part : parts) {
        auto v = parse_float(part);
        // `read` stays false after the first bad part, which also keeps the next line from
        // dereferencing an empty value.
        read = read && v && std::isfinite(*v);
        // Each step moves the sum up one unit: "00:01:30.5" goes 0, then 0 * 60 + 1 = 1, then 1 *
        // 60 + 30.5 = 90.5 seconds.
        if (read) seconds = seconds * 60 + *v;
      }
      if (read) tagged = seconds;
    }
  }
  return tagged;
}

}  // namespace quorle::media
