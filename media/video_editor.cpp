/*
 * Cuts time ranges out of a video by running ffmpeg. A job starts from an existing path and a
 * located ffmpeg, gathers (start, length) ranges to remove, and is then rendered. Rendering reads
 * the input's duration, takes the complement of the removed ranges, writes it as a trim-and-concat
 * graph, and has ffmpeg encode to a staged file that gets the output's name only after a check.
 * The job record carries the state between calls, and failures come back as error values.
 */
#include "media/video_editor.h"

#include <algorithm>
#include <cstdio>

#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/staged_output.h"
#include "media/text_util.h"
#include "platform/process.h"
#include "records/utf8.h"
#include "text/text_split.h"

namespace quorle::media {

// Which fields count depends on the kind: an invalid segment prints its two numbers and ignores
// the text, and a missing ffmpeg prints a fixed sentence.
std::string video_editor_error_display(const VideoEditorError& e) {
  using K = VideoEditorError::Kind;
  switch (e.kind) {
    case K::FfmpegCommandFailed:
      return "FFmpeg command failed: " + e.text;
    case K::IoError:
      return "IO error: " + e.text;
    case K::InvalidSegment:
      return "Invalid segment: start=" + shortest(e.start) + ", length=" + shortest(e.length);
    case K::InvalidInputFile:
      return "Invalid input file: " + e.text;
    case K::FfmpegNotFound:
      return "FFmpeg binary not found";
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return e.text;
}

std::variant<VideoEditor, VideoEditorError> new_video_editor(const std::string& input_path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as
  // missing.
  if (!std::filesystem::exists(input_path, ec)) {
    return VideoEditorError{VideoEditorError::Kind::InvalidInputFile, "File does not exist: " + input_path};
  }
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return VideoEditorError{VideoEditorError::Kind::FfmpegNotFound, ""};
  // The job starts with no ranges, a state the renderer takes as a request to re-encode the whole
  // video.
  return VideoEditor{input_path, {}, *ffmpeg};
}

}  // namespace quorle::media

namespace quorle::media {

namespace {

using K = VideoEditorError::Kind;

VideoEditorError failed(std::string text) { return {K::FfmpegCommandFailed, std::move(text)}; }

// The duration of the first "Duration: " line; unlike the sidecar probe, that
// line decides even when it cannot be read.
std::variant<double, VideoEditorError> duration_from(std::string_view err) {
  static constexpr std::string_view kKey = "Duration: ";
  for (std::string_view line : text::text_lines(err)) {
    auto at = line.find(kKey);
    if (at == std::string_view::npos) continue;
    std::string_view field = line.substr(at + kKey.size());
    // Cuts the field at a second key on the same line; when there is none, find gives npos and the
    // field stays whole.
    field = field.substr(0, field.find(kKey));
    // For "Duration: 00:01:30.50, start: 0" the comma ends the field, the colons split it in
    // three, and the sum is 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds. A field such as "N/A" has one
    // part and is refused.
    const auto parts = text::split_on(trim(field.substr(0, field.find(','))), ":");
    if (parts.size() != 3) return failed("Invalid time format");
    auto h = parse_float(parts[0]);
    if (!h) return failed("Invalid hours");
    auto m = parse_float(parts[1]);
    if (!m) return failed("Invalid minutes");
    auto s = parse_float(parts[2]);
    if (!s) return failed("Invalid seconds");
    return *h * 3600 + *m * 60 + *s;
  }
  return failed("Could not determine video duration");
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<VideoEditorError> add_segment(VideoEditor& editor, double start, double length) {
  // The comparisons are negated so that NaN, which fails each of them, is refused too.
  if (!(start >= 0) || !(length > 0)) return VideoEditorError{K::InvalidSegment, "", start, length};
  editor.segments.emplace_back(start, length);
  return std::nullopt;
}

// Taken by value, so sorting leaves the caller's list in its own order. Removing (10, 5), (12, 6)
// and (30, 2) from 60 seconds merges to (10, 8) and (30, 2), which leaves (0, 10), (18, 12) and
// (32, 28).
std::vector<std::pair<double, double>> kept_segments(std::vector<std::pair<double, double>> removed, double duration) {
  std::stable_sort(removed.begin(), removed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<double, double>> merged;
  for (const auto& r : removed) {
    if (!merged.empty() && r.first <= merged.back().first + merged.back().second) {
      auto& cur = merged.back();
      // The max keeps a range lying inside the current one from shortening it: (12, 3) after (10,
      // 20) gives max(20, 5) = 20.
      cur.second = std::max(cur.second, r.first + r.second - cur.first);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<std::pair<double, double>> kept;
  double cursor = 0;
  for (const auto& [s, l] : merged) {
    if (s > cursor && cursor >= 0 && s - cursor > 0) kept.emplace_back(cursor, s - cursor);
    cursor = s + l;
  }
  if (duration > cursor && cursor >= 0 && duration - cursor > 0) kept.emplace_back(cursor, duration - cursor);
  return kept;
}

// Expects at least one range; the renderer returns before calling it with none. The filters take
// an end, not a length, so (18, 12) becomes start 18 and end 30. The setpts and asetpts steps
// restart each piece at time zero.
std::string kept_segments_graph(const std::vector<std::pair<double, double>>& kept) {
  auto span = [](const std::pair<double, double>& k) {
    return "start=" + shortest(k.first) + ":end=" + shortest(k.first + k.second);
  };
  if (kept.size() == 1) {
    return "[0:v]trim=" + span(kept[0]) + ",setpts=PTS-STARTPTS[outv];[0:a]atrim=" + span(kept[0]) +
           ",asetpts=PTS-STARTPTS[outa]";
  }
  std::string g;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string n = std::to_string(i);
    g += "[0:v]trim=" + span(kept[i]) + ",setpts=PTS-STARTPTS[v" + n + "];";
    g += "[0:a]atrim=" + span(kept[i]) + ",asetpts=PTS-STARTPTS[a" + n + "];";
  }
  // concat reads its inputs piece by piece, video before audio, so the labels must interleave as
  // [v0][a0][v1][a1].
  for (std::size_t i = 0; i < kept.size(); ++i) g += "[v" + std::to_string(i) + "][a" + std::to_string(i) + "]";
  return g + "concat=n=" + std::to_string(kept.size()) + ":v=1:a=1[outv][outa]";
}

std::optional<VideoEditorError> render_kept_segments(const VideoEditor& editor, const std::string& output) {
  const std::vector<std::string> input = local_input(editor.input_path.string());
  // Puts the input between options that must precede it and options for the output. The output's
  // name is absent here and goes to the staged run separately.
  auto with_input = [&](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), input.begin(), input.end());
    head.insert(head.end(), tail);
    return head;
  };
  // Written beside the output and checked before it takes the output's
  // name: an earlier cut stays whole when this one fails or is stopped.
  auto write = [&](std::vector<std::string> args, double seconds, const char* failed_text,
                   const char* failed_say) -> std::optional<VideoEditorError> {
    StagedRun run;
    run.failed = failed_text;
    run.args = std::move(args);
    // The check holds `seconds` by reference, so neither the run nor its staged result may outlive
    // this call.
    run.check = [&](const std::string& held, std::string_view) { return check_video_output(held, seconds); };
    auto staged = run_ffmpeg_staged(editor.ffmpeg_path, std::move(run), output);
    if (!staged) {
      say(failed_say + staged.error() + "\n");
      return failed(staged.error());
    }
    if (auto saved = staged->commit(); !saved) return VideoEditorError{K::IoError, saved.error()};
    return std::nullopt;
  };
  if (editor.segments.empty()) {
    say("🎬 重新编码整个视频以确保兼容性\n");
    auto source = probe_media_streams(editor.input_path.string());
    // An unreadable duration is passed on as 0.
    const double seconds = source && source->duration ? *source->duration : 0.0;
    if (auto e =
            write(with_input({}, {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-pix_fmt", "yuv420p", "-y"}),
                  seconds, "FFmpeg reencode failed", "❌ FFmpeg重新编码错误: "))
      return e;
    say("✅ 视频重新编码完成\n");
    return std::nullopt;
  }

  // Decodes the input to the null muxer, which writes no file; what is wanted is the duration line
  // ffmpeg logs to stderr.
  auto probe = platform::run_process(editor.ffmpeg_path, with_input({}, {"-f", "null", "-"}));
  if (!probe) return VideoEditorError{K::IoError, probe.error()};
  auto duration = duration_from(utf8::lossy(probe->err));
  if (auto* e = std::get_if<VideoEditorError>(&duration)) return *e;
  const auto kept = kept_segments(editor.segments, std::get<double>(duration));
  if (kept.empty()) return VideoEditorError{K::InvalidInputFile, "No content remaining after cuts"};
  say("🎬 创建过滤后的视频，保留片段数量: " + std::to_string(kept.size()) + "\n");
  const std::string graph = kept_segments_graph(kept);
  say((kept.size() == 1 ? "   单片段过滤器: " : "   多片段过滤器: ") + graph + "\n");

  // The expected length of the result is the sum of the kept lengths: 10 + 12 + 28 = 50 seconds
  // for the ranges traced above.
  double seconds = 0;
  for (const auto& k : kept) seconds += k.second;
  if (auto e = write(with_input({}, {"-filter_complex", graph, "-map", "[outv]", "-map", "[outa]", "-c:v", "libx264",
                                     "-c:a", "aac", "-preset", "medium", "-pix_fmt", "yuv420p", "-y"}),
                     seconds, "FFmpeg failed", "❌ FFmpeg错误: "))
    return e;
  say("✅ 视频过滤完成\n");
  return std::nullopt;
}

}  // namespace quorle::media
