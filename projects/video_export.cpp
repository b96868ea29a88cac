/*
 * Exports a project's merged video in three stages: read its path from project.json, let ffmpeg
 * cut and encode it into a staged file that is checked and then committed, and record the outcome
 * in project.json. The first step that fails ends the call with its text as the error. The record
 * is written after the commit, so "success" is not noted for an export that never took its name.
 * Progress goes to the log as it happens, and the reply sums up path, size and time.
 */
#include "projects/video_export.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/staged_output.h"
#include "media/text_util.h"
#include "media/video_export.h"
#include "platform/log_lines.h"
#include "platform/os_error.h"
#include "projects/project_file.h"
#include "projects/project_root.h"

namespace quorle::projects {

namespace fs = std::filesystem;

namespace {

// The buffer holds the longest finite double in this form: a sign, 309 digits, the point and one
// decimal. Unlike printf, to_chars takes no notice of the locale, so the separator stays a point.
std::string one_decimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buf, end) : "nan";
}

}  // namespace

// `media_files` is just counted for the log; the picture and sound come from the merged video
// named in project.json.
Result<json::Json> export_video_with_cuts(const std::string& project_name,
                                          const std::vector<MediaFileData>& media_files,
                                          const std::vector<CutPointData>& cut_points,
                                          const VideoExportSettings& settings) {
  platform::print_line("🎬 开始视频导出（二步骤流程）: " + project_name);
  platform::print_line("📁 媒体文件数量: " + std::to_string(media_files.size()));
  platform::print_line("✂️ 剪切点数量: " + std::to_string(cut_points.size()));
  // A steady clock, so that a change of the system time during a long encode cannot distort the
  // durations.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

  // Asked first, so a missing ffmpeg is reported ahead of problems with the project.
  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return fail("FFmpeg not found");

  // Step 1: the project's merged video.
  auto folder = project_folder(project_name);
  // A name that would lead out of the projects folder, such as "..", is refused here, before a
  // path is built from it.
  if (!folder) return fail(folder.error());
  platform::print_line("");
  platform::print_line("📋 第一步：读取项目中已合并的视频文件");
  const fs::path project_json = *folder / "project.json";
  // With an error_code, exists() does not throw; a check that itself fails counts as "not there".
  std::error_code ec;
  if (!fs::exists(project_json, ec)) return fail("Project file not found. Please create/merge videos first.");
  // errno is read straight after the failed fopen, before another call can change it.
  auto bytes = [&]() -> Result<std::string> {
    FILE* f = std::fopen(project_json.c_str(), "rb");
    if (!f) return fail(platform::os_error_text(errno));
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread answers 0 at the end of the file and on an error alike; ferror tells them apart and
    // must be asked while the file is open.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return fail("read error");
    return out;
  }();
  if (!bytes) return fail("读取项目文件失败: " + bytes.error());
  auto doc = json::parse(*bytes);
  if (!doc) return fail("解析项目文件失败: " + doc.error());
  // is_object comes first because valid JSON may also be an array or a number. The result points
  // into `doc`, which therefore has to stay alive; a missing key and a value that is no string
  // give the same error below.
  const json::Json* video = doc->is_object() && doc->contains("video_path") ? &(*doc)["video_path"] : nullptr;
  if (!video || !video->is_string()) return fail("video_path not found in project file");
  const std::string merged = video->get<std::string>();
  if (!fs::exists(merged, ec)) return fail("Merged video file not found: " + merged + ". Please recreate the project.");
  platform::print_line("✅ 第一步完成：找到已合并的视频文件 " + merged);

  // Step 2: cut, scale and encode.
  platform::print_line("");
  platform::print_line("📋 第二步：按剪辑点剪辑并输出到用户指定目录");
  // Cut points that are switched off are dropped here, so the arguments and the expected length
  // are worked out from the same list.
  const auto cuts = media::enabled_cut_points(cut_points);
  const fs::path parent = fs::path(settings.export_path).parent_path();
  // A bare file name such as "out.mp4" has no parent, and there is no folder to make.
  if (!parent.empty()) {
    if (auto made = make_output_folder(parent); !made) return fail("Failed to create export directory: " + made.error());
  }
  auto size = media::parse_resolution(settings.resolution);
  if (!size) return fail("Invalid resolution format: " + settings.resolution);
  std::vector<std::string> notes;
  auto args = media::export_arguments(merged, cuts, settings, size->first, size->second, &notes);
  // The notes are printed before the result is looked at, so they reach the log even when no
  // arguments could be built.
  for (const auto& n : notes) platform::print_line(n);
  if (!args) return fail(args.error());
  // Written beside the export and checked before it takes its name: an
  // earlier export stays whole when this one fails, is stopped or fills the disk.
  auto source = media::probe_media_streams(merged);
  // The length the output should have: a 10 s source with a cut from 2 to 4 gives 8. When the
  // source's length cannot be read, 0.0 is passed to the check instead.
  const double seconds = source && source->duration ? media::export_kept_seconds(cuts, *source->duration) : 0.0;
  media::StagedRun run;
  run.failed = "Final video export failed";
  run.args = std::move(*args);
  // `seconds` is captured by reference; the run happens inside the call below, while it is still
  // alive.
  run.check = [&](const std::string& held, std::string_view) { return media::check_video_output(held, seconds); };
  auto staged = media::run_ffmpeg_staged(*ffmpeg, std::move(run), settings.export_path);
  if (!staged) return fail(staged.error());
  // The size of what was written: the name may lead elsewhere once it is there.
  const std::uint64_t file_size = staged->size();
  if (auto saved = staged->commit(); !saved) return fail("Failed to export final video: " + saved.error());
  platform::print_line("✅ 第二步完成：视频已导出到 " + settings.export_path);

  // Record the export in project.json.
  platform::print_line("");
  platform::print_line("📝 更新project.json记录导出路径");
  // Taken before project.json is updated, so the recorded time covers the work up to the commit,
  // while the total in the reply includes the update as well.
  const double export_seconds = elapsed();
  platform::print_line("📝 更新项目 " + project_name + " 的导出路径: " + settings.export_path);
  auto again = project_folder(project_name);
  if (!again) return fail(again.error());
  // The edit applies to the document passed in, not to `doc`, which was read before the encode;
  // keys not named here are kept. The call answers with an error when it fails and with nothing
  // when it succeeds.
  auto failed = update_project_json(*again, [&](json::Json& d) {
    d["export_video_path"] = settings.export_path;
    d["exported_at"] = rfc3339_utc_now();
    d["last_export_status"] = "success";
    d["export_duration_seconds"] = export_seconds;
    d["export_duration_formatted"] = one_decimal(export_seconds) + "秒";
    return Result<void>{};
  });
  // The exported file already has its final name at this point, so this error does not mean that
  // the export is missing.
  if (failed) return fail(project_file_error_text(*failed));
  platform::print_line("✅ 项目导出路径已更新到: " + (*again / "project.json").string());
  platform::print_line("✅ project.json已更新");

  const double total = elapsed();
  platform::print_line("🎉 视频导出完成！总耗时: " + one_decimal(total) + "秒");
  json::Json reply = json::Json::object();
  reply["success"] = true;
  reply["export_path"] = settings.export_path;
  reply["file_size"] = file_size;
  // The casts cut off while the text rounds: 12.875 s gives 12, 12875 and "12.9".
  reply["duration_seconds"] = static_cast<std::uint64_t>(total);
  reply["duration_milliseconds"] = static_cast<std::uint64_t>(total * 1000);
  reply["duration_formatted"] = one_decimal(total) + "秒";
  reply["message"] = "Video exported successfully in " + one_decimal(total) + " seconds";
  return reply;
}

}  // namespace quorle::projects
