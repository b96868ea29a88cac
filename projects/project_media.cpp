#include "projects/project_media.h"

#include <chrono>
#include <filesystem>

#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/resolution.h"
#include "media/staged_output.h"
#include "media/text_util.h"
#include "platform/file_io.h"
#include "platform/log_lines.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/staged_copy.h"
#include "platform/temp_files.h"
#include "projects/media_import.h"
#include "projects/project_file.h"
#include "projects/project_root.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;
using json::Json;

Result<std::string> concat_list_text(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (path.find_first_of("\r\n") != std::string::npos) {
      return fail("Failed to write concat file: line break in video path " + media::quoted(path));
    }
    out += "file '";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'\n";
  }
  return out;
}

namespace {

Result<void> make_folder(const fs::path& folder, const std::string& failed) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(failed + platform::os_error_text(ec.value()));
  return {};
}

}  // namespace

Result<Json> create_new_video(const std::string& project_name, const std::vector<std::string>& video_paths,
                              const std::optional<std::string>& output_name) {
  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return fail("FFmpeg not found");
  // Everything that can be refused is refused before anything is written.
  if (video_paths.empty()) return fail("No video paths given");
  auto list_text = concat_list_text(video_paths);
  if (!list_text) return fail(list_text.error());
  auto folder = project_folder(project_name);
  if (!folder) return fail(folder.error());

  const fs::path media_dir = *folder / "media";
  if (auto r = make_folder(media_dir, "Failed to create media directory: "); !r) return fail(r.error());
  const std::string base = platform::sanitize_file_name(output_name.value_or(project_name));
  const fs::path video = media_dir / (base + ".mp4");
  const fs::path audio = media_dir / (base + ".mp3");
  // The list is ffmpeg's input, in our private folder: in the media folder
  // someone who may write there could swap in a list of other files.
  auto private_dir = platform::private_temp_dir();
  if (!private_dir) return fail("Failed to write concat file: " + private_dir.error());
  const fs::path list = *private_dir / ("concat_list_" + platform::unique_stamp() + ".txt");
  platform::TempFiles temps;
  temps.add(list);
  if (auto w = platform::replace_file(list, *list_text, platform::FileMode::Private); !w) {
    return fail("Failed to write concat file: " + w.error());
  }

  // Both files are written beside their targets, checked, and take their
  // names together at the end: a merge that fails, is stopped or fills the
  // disk leaves the project's earlier media as they were.
  platform::print_line("🔄 开始合并视频文件...");
  auto args = std::vector<std::string>{"-f", "concat", "-safe", "0"};
  const auto list_input = media::local_input(list.string());
  args.insert(args.end(), list_input.begin(), list_input.end());
  args.insert(args.end(), {"-c", "copy", "-y"});
  auto staged_video = media::run_ffmpeg_staged(
      *ffmpeg, std::move(args), video,
      "Video merge failed: ", [](const std::string& held) { return media::check_video_output(held, 0); });
  if (!staged_video) return fail(staged_video.error());
  temps.remove_all();
  const std::string video_text = utf8::lossy(video.string());
  platform::print_line("✅ 视频合并完成: " + video_text);

  auto size = media::probe_video_resolution(*ffmpeg, video_paths.front());
  if (!size) return fail(size.error());
  const std::string resolution = std::to_string(size->first) + "x" + std::to_string(size->second);
  platform::print_line("📏 使用第一个视频的分辨率: " + resolution);
  platform::print_line("🔄 开始提取音频...");
  // From the merged video as we hold it: its name may meanwhile lead elsewhere.
  const std::string held_video = staged_video->held_path();
  const double sound_seconds = media::probe_audio_stream_duration(held_video).value_or(0.0);
  args = media::local_input(held_video);
  args.insert(args.end(), {"-vn", "-c:a", "mp3", "-b:a", "192k", "-y"});
  auto staged_audio = media::run_ffmpeg_staged(*ffmpeg, std::move(args), audio,
                                               "Audio extraction failed: ", [&](const std::string& held) {
                                                 return media::check_audio_output(held, sound_seconds);
                                               });
  if (!staged_audio) return fail(staged_audio.error());
  if (auto saved = staged_video->commit(); !saved) return fail("Failed to save the merged video: " + saved.error());
  if (auto saved = staged_audio->commit(); !saved) return fail("Failed to save the merged audio: " + saved.error());
  const std::string audio_text = utf8::lossy(audio.string());
  platform::print_line("✅ 音频提取完成: " + audio_text);

  // What both the project file and the reply tell of the merge.
  Json merged = Json::object();
  merged["video_path"] = video_text;
  merged["audio_path"] = audio_text;
  merged["video_size"] = media::file_size_or_zero(video);
  merged["audio_size"] = media::file_size_or_zero(audio);
  merged["resolution"] = resolution;
  for (const char* sub : {"transcriptions", "exports", "temp"}) {
    if (auto r = make_folder(*folder / sub, std::string("Failed to create subdirectory ") + sub + ": "); !r) {
      return fail(r.error());
    }
  }

  auto failed = update_project_json(*folder, [&](Json& doc) -> Result<void> {
    doc["name"] = project_name;
    if (!doc.contains("created_at") || !doc["created_at"].is_string()) doc["created_at"] = rfc3339_utc_now();
    doc["updated_at"] = rfc3339_utc_now();
    doc.update(merged);
    doc["format"] = "mp4";
    doc["audio_format"] = "mp3";
    doc["source_videos"] = video_paths.size();
    doc["source_video_paths"] = video_paths;
    return {};
  });
  if (failed) return fail(project_file_error_text(*failed));
  platform::print_line("✅ 项目信息已更新: " + utf8::lossy((*folder / "project.json").string()));

  Json reply = std::move(merged);
  reply["success"] = true;
  reply["project_name"] = project_name;
  reply["message"] = "视频合并成功（保持原始分辨率）";
  return reply;
}

Result<std::string> import_media_file(const std::string& file_path, const std::optional<std::string>& project_name) {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) return fail("File does not exist");
  const auto name = last_path_component(file_path);
  std::string ext(name ? file_extension(*name) : std::string_view());
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext != "mp4" && ext != "mov" && ext != "mp3" && ext != "wav") return fail("Unsupported file format");
  const std::string_view project = project_name ? utf8::trim(*project_name) : std::string_view();
  if (project.empty()) return file_path;

  auto folder = project_folder(project);
  if (!folder) return fail(folder.error());
  const fs::path media_dir = *folder / "media";
  if (auto r = make_folder(media_dir, "Failed to create media directory: "); !r) return fail(r.error());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const std::string_view stem = file_stem(*name);
  const fs::path copy = media_dir / ((utf8::is_valid(stem) ? std::string(stem) : std::string("unknown")) + "_" +
                                     std::to_string(ns) + "." + ext);
  // Whole under its name or not at all, with a new document's mode: another
  // user's 0666 or set-id source never lends the copy its mode.
  if (auto r = platform::copy_file_staged(file_path, copy, platform::FileMode::Document); !r)
    return fail("Failed to copy file to project directory: " + r.error());
  const std::string copy_text = utf8::lossy(copy.string());
  platform::print_line("✅ File copied from " + file_path + " to " + copy_text);
  return copy_text;
}

}  // namespace quorle::projects
