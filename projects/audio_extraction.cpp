/*
 * Pulls the sound out of a video with ffmpeg and turns ffmpeg's progress lines into import
 * percentages. extract_audio_from_video names the output, probes the duration, runs ffmpeg into a
 * staged file while a line callback reports progress, has the result checked against the source's
 * length and commits it last. The naming and progress helpers keep no state and can be used
 * without a run.
 */
#include "projects/audio_extraction.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/staged_output.h"
#include "media/text_util.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/process.h"
#include "projects/media_import.h"
#include "projects/project_root.h"
#include "records/utf8.h"
#include "text/text_split.h"

namespace quorle::projects {

namespace fs = std::filesystem;

std::string extraction_wav_file_name(const std::string& video_path, const std::string& video_name) {
  std::string_view base;
  const auto name = last_file_name(video_path);
  // `base` is only a view into `name` or `video_name`, so `name` must live until the text is
  // sanitised.
  if (name) base = utf8::trim(file_stem(*name));
  if (base.empty()) base = utf8::trim(video_name);
  std::string safe = platform::sanitize_file_name(base);
  const auto first = safe.find_first_not_of(". ");
  safe = first == std::string::npos ? "video" : safe.substr(first, safe.find_last_not_of(". ") - first + 1);
  // The key is made from the whole path, which tells apart videos of the same stem in different
  // folders.
  return safe + "_audio_" + media::path_key(video_path) + ".wav";
}

std::optional<double> extraction_progress_percent(std::string_view line, double duration) {
  // Written as a negation so that a NaN duration is refused along with zero and negative ones; the
  // division below relies on it.
  if (!(duration > 0)) return std::nullopt;
  double seconds = 0;
  if (line.starts_with("out_time_ms=") || line.starts_with("out_time_us=")) {
    // Both keys carry microseconds.
    auto us = media::parse_float(media::trim(line.substr(12)));
    if (!us || std::isnan(*us)) return std::nullopt;
    // With a duration of 6, "out_time_us=1500000" is 1.5 seconds and gives 25.
    seconds = *us / 1'000'000;
  } else if (line.starts_with("out_time=")) {
    // "out_time=00:01:30.5" is 90.5 seconds, which is 50 for a duration of 181. A value without
    // exactly three parts, such as "N/A", gives nothing.
    const auto parts = text::split_on(media::trim(line.substr(9)), ":");
    if (parts.size() != 3) return std::nullopt;
    auto num = [](std::string_view s) {
      auto v = media::parse_float(s);
      return v && !std::isnan(*v) ? *v : 0.0;
    };
    seconds = num(parts[0]) * 3600 + num(parts[1]) * 60 + num(parts[2]);
  } else {
    return std::nullopt;
  }
  // The inner clamp catches times before the start or past the probed duration.
  return std::clamp(std::clamp(seconds, 0.0, duration) / duration * 100, 0.0, 100.0);
}

json::Json extraction_progress_payload(std::uint64_t index, std::uint64_t total, const std::string& file_name,
                                       std::string_view stage, float file_progress) {
  const auto p = import_media_progress(index, total, file_name, stage, file_progress);
  json::Json out = json::Json::object();
  out["current_file_index"] = p.current_file_index;
  out["total_files"] = p.total_files;
  out["file_name"] = p.file_name;
  out["stage"] = p.stage;
  out["file_progress"] = static_cast<double>(file_progress);
  out["overall_progress"] = static_cast<double>(p.overall_progress);
  return out;
}

Result<std::string> extract_audio_from_video(const AudioExtraction& job, const StageProgress& progress) {
  constexpr std::string_view kExtracting = "提取视频音频";
  progress(kExtracting, 35);
  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return fail("FFmpeg not found");
  const fs::path output = fs::path(job.output_dir) / extraction_wav_file_name(job.video_path, job.video_name);
  // Without a duration no line gives a share: only the first and last steps are sent.
  const double duration = media::probe_media_duration(job.video_path).value_or(0.0);
  // The parent is empty when output_dir is; the current folder stands in for it then.
  if (auto made = make_output_folder(output.parent_path().empty() ? fs::path(".") : output.parent_path()); !made)
    return fail("Failed to create output directory: " + made.error());

  media::StagedRun run;
  run.failed = "提取音频失败";
  // The report goes to stderr every 0.2 seconds, which is why on_line ignores the other stream;
  // -nostats turns off the usual status line.
  run.args = {"-progress", "pipe:2", "-nostats", "-stats_period", "0.2"};
  const auto input = media::local_input(job.video_path);
  run.args.insert(run.args.end(), input.begin(), input.end());
  run.args.insert(run.args.end(), {"-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y"});
  run.options.on_line = [&](platform::Stream stream, std::string_view line) {
    if (stream != platform::Stream::Stderr) return;
    if (auto p = extraction_progress_percent(line, duration)) {
      // Maps the share onto the span from 35 to 50: a line at 25 percent is sent as 38.75.
      progress(kExtracting, 35.0f + static_cast<float>(*p) / 100.0f * 15.0f);
    }
  };
  run.check = [&](const std::string& held, std::string_view log) -> Result<void> {
    // Without a length to hold it to, a cut-off file would pass for the whole sound.
    const auto seconds = media::source_audio_seconds(job.video_path, log);
    if (!seconds) return fail("无法检查提取的音频: 视频音轨的时长未知");
    // The format asked for above is WavSpec's default: 16 kHz mono 16-bit.
    return media::check_wav_output(held, media::WavSpec{}, *seconds);
  };
  run.empty = "未生成音频文件";
  // Written under a temporary name and checked before it replaces an earlier
  // extraction, which a project may already use as the video's sound.
  auto staged = media::run_ffmpeg_staged(*ffmpeg, std::move(run), output);
  if (!staged) return fail(staged.error());
  if (auto saved = staged->commit(); !saved) return fail("保存音频文件失败: " + saved.error());
  // 50 is sent only after the commit, so a listener that sees it can count on the file being in
  // place.
  progress("视频音频提取完成", 50);
  return utf8::lossy(output.string());
}

}  // namespace quorle::projects
