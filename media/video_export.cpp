/*
 * Turns cut points and export settings into an ffmpeg argument list and predicts the length and
 * size of the result. One shared routine reduces the cuts to kept ranges, so the filter graph and
 * the predicted playing time agree on what survives. The argument builder embeds that graph when
 * there are cuts, or a plain scale filter when there are none, then adds the encoder options; it
 * runs nothing itself. Callers pass it enabled cuts only, while the size estimate does that
 * filtering for itself.
 */
#include "media/video_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "media/ffmpeg.h"
#include "media/text_util.h"
#include "text/text_split.h"

namespace quorle::media {

namespace {

constexpr double kToEnd = 9999999;  // a kept range that runs to the end of the video

std::string dec(std::uint64_t v) { return std::to_string(v); }

std::string fixed(double v, int decimals) {
  // A double has at most 309 digits before the point, so 400 bytes leave room for the sign, the
  // point and the one or two decimals asked for here.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

}  // namespace

// The pointers refer into `points`, so the vector must outlive the result and not be resized
// meanwhile.
std::vector<const CutPointData*> enabled_cut_points(const std::vector<CutPointData>& points) {
  std::vector<const CutPointData*> out;
  for (const auto& p : points)
    if (p.enabled) out.push_back(&p);
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text) {
  auto x = text.find('x');
  // A second "x" is refused, so "1920x1080x2" yields nothing.
  if (x == std::string_view::npos || text.find('x', x + 1) != std::string_view::npos) return std::nullopt;
  auto w = parse_u32(text.substr(0, x));
  auto h = parse_u32(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

namespace {

// The (start, end) ranges outside the cuts, the last one to kToEnd; those of
// 0.1 s or less are dropped.
std::vector<std::pair<double, double>> kept_ranges(const std::vector<const CutPointData*>& cuts) {
  // Sorts a copy of the pointers; the sweep below needs the cuts in order of start. Cuts 0.05–10,
  // 8–12 and 20–25 give (0, 0.05), (12, 20) and (25, kToEnd), and the first of these is then
  // dropped as too short.
  std::vector<const CutPointData*> sorted = cuts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CutPointData* a, const CutPointData* b) { return a->startTime < b->startTime; });
  std::vector<std::pair<double, double>> ranges;
  double pos = 0;
  for (const auto* c : sorted) {
    if (pos < c->startTime) ranges.emplace_back(pos, c->startTime);
    // The max stops a cut nested in an earlier one from moving the position back, and a NaN end
    // leaves it where it was.
    pos = std::isnan(c->endTime) ? pos : std::max(pos, c->endTime);
  }
  ranges.emplace_back(pos, kToEnd);
  // The open tail goes too when a cut reaches to within 0.1 s of kToEnd, which is how the list can
  // come out empty.
  std::erase_if(ranges, [](const auto& r) { return r.second - r.first <= 0.1; });
  return ranges;
}

}  // namespace

// Both ends are limited to the source length, so the open tail counts only real time and a range
// starting past the end adds 0. With the cuts traced above and a 60 second source this gives 8 +
// 35 = 43.
double export_kept_seconds(const std::vector<const CutPointData*>& cuts, double source_seconds) {
  double kept = 0;
  for (const auto& [start, end] : kept_ranges(cuts))
    kept += std::max(0.0, std::min(end, source_seconds) - std::min(start, source_seconds));
  return kept;
}

Result<std::string> build_export_filter_complex(const std::vector<const CutPointData*>& cuts, std::uint32_t width,
                                                std::uint32_t height, bool with_audio) {
  const auto ranges = kept_ranges(cuts);
  if (ranges.empty()) return fail("No valid segments to keep after filtering short segments");

  const std::string size = dec(width) + ":" + dec(height);
  auto trim_args = [](const std::pair<double, double>& r) {
    std::string s = "start=" + shortest(r.first);
    // The open tail gets no end argument, so the trim runs to the end of the stream.
    if (r.second < kToEnd) s += ":end=" + shortest(r.second);
    return s;
  };

  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    // Nothing is removed here, so trimming is skipped; acopy exists only to give the audio the
    // [outa] label that the caller maps.
    if (r.first == 0 && r.second >= kToEnd) {
      return "[0:v]scale=" + size + "[outv]" + (with_audio ? ";[0:a]acopy[outa]" : "");
    }
    std::string g = "[0:v]trim=" + trim_args(r) + ",setpts=PTS-STARTPTS,scale=" + size + "[outv]";
    if (with_audio) g += ";[0:a]atrim=" + trim_args(r) + ",asetpts=PTS-STARTPTS[outa]";
    return g;
  }

  std::vector<std::string> parts;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    parts.push_back("[0:v]trim=" + trim_args(ranges[i]) + ",setpts=PTS-STARTPTS[v" + dec(i) + "]");
  if (with_audio) {
    for (std::size_t i = 0; i < ranges.size(); ++i)
      parts.push_back("[0:a]atrim=" + trim_args(ranges[i]) + ",asetpts=PTS-STARTPTS[a" + dec(i) + "]");
  }
  std::string concat;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    concat += "[v" + dec(i) + "]" + (with_audio ? "[a" + dec(i) + "]" : "");
  // Without audio no audio chain exists, so nothing is joined or mapped for it.
  concat += "concat=n=" + dec(ranges.size()) + (with_audio ? ":v=1:a=1[concatv][concata]" : ":v=1:a=0[concatv]");
  parts.push_back(concat);
  // Scaling once after the join is enough: every piece is trimmed from the same input, so concat
  // sees matching frame sizes.
  parts.push_back("[concatv]scale=" + size + "[outv]");
  if (with_audio) parts.push_back("[concata]acopy[outa]");
  return text::join(parts, ";");
}

// A lower CRF means better quality and a larger file. An unknown name gets the same values as
// "high".
ExportQuality export_quality(std::string_view quality) {
  if (quality == "low") return {"25", "128k"};
  if (quality == "medium") return {"20", "192k"};
  if (quality == "high") return {"15", "256k"};
  if (quality == "highest") return {"12", "320k"};
  return {"15", "256k"};
}

Result<std::vector<std::string>> export_arguments(const std::string& input,
                                                  const std::vector<const CutPointData*>& cuts,
                                                  const VideoExportSettings& settings, std::uint32_t width,
                                                  std::uint32_t height, std::vector<std::string>* log) {
  auto say = [&](std::string line) {
    if (log) log->push_back(std::move(line));
  };
  std::vector<std::string> args = local_input(input);
  if (!cuts.empty()) {
    say("应用 " + dec(cuts.size()) + " 个剪切点");
    auto graph = build_export_filter_complex(cuts, width, height, settings.include_audio);
    if (!graph) return fail(graph.error());
    // The labelled outputs must be mapped by name, and [outa] exists only when the graph was built
    // with audio, so both tests use the same setting.
    args.insert(args.end(), {"-filter_complex", *graph, "-map", "[outv]"});
    if (settings.include_audio) args.insert(args.end(), {"-map", "[outa]"});
  } else {
    say("无剪切点，直接应用编码设置");
    args.insert(args.end(), {"-vf", "scale=" + dec(width) + ":" + dec(height)});
  }
  std::string encoder = settings.codec;
  // The swap comes before the arguments are built, so the replacement encoder also receives the
  // H.264 profile and faststart options below.
  if (encoder == "libx265") {
    say("⚠️ 输入视频为10-bit HEVC，为避免兼容性问题，使用x264编码");
    encoder = "libx264";
  }
  const ExportQuality q = export_quality(settings.quality);
  args.insert(args.end(), {"-c:v", encoder, "-preset", "medium", "-crf", q.crf, "-pix_fmt", "yuv420p"});
  // faststart moves the index to the front of the file, so playback can begin before all of it has
  // arrived.
  if (encoder == "libx264") args.insert(args.end(), {"-profile:v", "high", "-movflags", "faststart"});
  if (settings.include_audio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", q.audio_bitrate, "-ar", "48000"});
  } else {
    // Without this, the plain scale branch would let ffmpeg pick up the source's audio by itself.
    args.push_back("-an");
  }
  args.push_back("-y");
  return args;
}

std::uint64_t estimate_export_size(const std::vector<MediaFileData>& media_files,
                                   const std::vector<CutPointData>& cut_points, const VideoExportSettings& settings) {
  std::uint64_t total = 0;
  for (const auto& f : media_files) total += file_size_or_zero(f.path);
  double removed = 0;
  for (const auto* c : enabled_cut_points(cut_points)) removed += c->endTime - c->startTime;
  // The share is held between 0.1 and 1. With 900 seconds removed it is 2700 / 3600 = 0.75; at
  // medium quality (0.7) and codec factor 1, files totalling 1000 MB give 525 MB.
  const double kept = std::min(std::max((3600 - removed) / 3600, 0.1), 1.0);
  const double quality = settings.quality == "low"       ? 0.5
                         : settings.quality == "medium"  ? 0.7
                         : settings.quality == "highest" ? 1.2
                                                         : 1.0;
  const double codec = settings.codec == "libvpx-vp9" ? 0.85 : settings.codec == "libx265" ? 0.8 : 1.0;
  const double value = kept * static_cast<double>(total) * quality * codec;
  std::uint64_t estimate = 0;
  // The bound is 2^64, the first double that no longer fits. Converting a value out of range is
  // undefined behaviour, so it is capped here first.
  if (value >= 18446744073709551616.0) {
    estimate = std::numeric_limits<std::uint64_t>::max();
  } else if (value > 0) {  // negative and NaN stay 0
    estimate = static_cast<std::uint64_t>(value);
  }
  std::printf("📊 导出大小估算:\n");
  std::printf("   原始文件大小: %llu MB\n", static_cast<unsigned long long>(total / 1048576));
  std::printf("   保留时长比例: %s\n", fixed(kept * 100, 1).c_str());
  std::printf("   质量系数: %s\n", fixed(quality, 2).c_str());
  std::printf("   编码系数: %s\n", fixed(codec, 2).c_str());
  std::printf("   估算导出大小: %llu MB\n", static_cast<unsigned long long>(estimate / 1048576));
  std::fflush(stdout);
  return estimate;
}

}  // namespace quorle::media
