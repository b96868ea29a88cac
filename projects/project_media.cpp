#include "projects/project_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/resolution.h"
#include "media/staged_output.h"
#include "media/text_util.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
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

constexpr std::string_view kMergeMark = ".merge-";

// "<base>.merge-<stamp>.mp4" or ".mp3", the names a merge gives its pair.
bool is_merge_name(std::string_view name) {
  if (!name.ends_with(".mp4") && !name.ends_with(".mp3")) return false;
  const auto at = name.rfind(kMergeMark);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view stamp = name.substr(at + kMergeMark.size(), name.size() - 4 - at - kMergeMark.size());
  return !stamp.empty() && stamp.find_first_not_of("0123456789_") == std::string_view::npos;
}

// Removes a merge's file of this user that nobody holds.
void remove_unrecorded(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat held, named;
  if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return;
  if (platform::held_by_anyone(fd.fd)) return;
  if (::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
    ::unlink(path.c_str());
}

Result<void> make_folder(const fs::path& folder, const std::string& failed) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(failed + platform::os_error_text(ec.value()));
  return {};
}

}  // namespace

void sweep_unrecorded_merges(const fs::path& project_folder) {
  const fs::path media_dir = project_folder / "media";
  std::error_code ec;
  for (fs::directory_iterator it(media_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_merge_name(name)) continue;
    platform::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    // Locked from here: a merge that held the file has recorded its pair by now.
    if (fd.fd < 0 || platform::held_by_anyone(fd.fd)) continue;
    bool recorded = false;
    if (auto text = platform::read_own_file(project_folder / "project.json"))
      if (auto doc = json::parse(*text); doc && doc->is_object())
        for (const char* key : {"video_path", "audio_path"})
          if (auto at = doc->find(key); at != doc->end() && at->is_string())
            recorded = recorded || fs::path(at->get<std::string>()) == it->path();
    struct stat held, named;
    if (!recorded && ::fstat(fd.fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::lstat(it->path().c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      ::unlink(it->path().c_str());
  }
}

void sweep_unrecorded_merged_media() {
  std::error_code ec;
  for (fs::directory_iterator it(project_directory(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) sweep_unrecorded_merges(it->path());
}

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
  // What cut-off merges of this project left: files the record does not name.
  sweep_unrecorded_merges(*folder);
  // The pair is one result: each merge's two files get names of their own,
  // and the record that names them is the one commit that makes them current.
  const std::string stamp = std::string(kMergeMark) + platform::unique_stamp();
  const fs::path video = media_dir / (base + stamp + ".mp4");
  const fs::path audio = media_dir / (base + stamp + ".mp3");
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

  // Both files are written beside their new names and checked first: a merge
  // that fails, is stopped or fills the disk leaves the project's earlier
  // media as they were.
  platform::print_line("🔄 开始合并视频文件...");
  media::StagedRun join;
  join.failed = "Video merge failed";
  join.args = {"-f", "concat", "-safe", "0"};
  const auto list_input = media::local_input(list.string());
  join.args.insert(join.args.end(), list_input.begin(), list_input.end());
  join.args.insert(join.args.end(), {"-c", "copy", "-y"});
  join.check = [](const std::string& held, std::string_view) { return media::check_video_output(held, 0); };
  auto staged_video = media::run_ffmpeg_staged(*ffmpeg, std::move(join), video);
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
  media::StagedRun sound;
  sound.failed = "Audio extraction failed";
  sound.args = media::local_input(held_video);
  sound.args.insert(sound.args.end(), {"-vn", "-c:a", "mp3", "-b:a", "192k", "-y"});
  sound.check = [&](const std::string& held, std::string_view) {
    return media::check_audio_output(held, sound_seconds);
  };
  auto staged_audio = media::run_ffmpeg_staged(*ffmpeg, std::move(sound), audio);
  if (!staged_audio) return fail(staged_audio.error());
  const std::uint64_t video_size = staged_video->size(), audio_size = staged_audio->size();
  // Held (and so locked) until the record names them: a sweep of another
  // process leaves a pair that a live merge is about to record.
  std::optional<media::HeldOutput> video_lock, audio_lock;
  const auto unlocked = [&] {
    video_lock.reset();
    audio_lock.reset();
  };
  const auto give_up = [&](const std::string& why) {
    unlocked();
    remove_unrecorded(video);
    remove_unrecorded(audio);
    return fail(why);
  };
  if (auto held = staged_video->hold_for_reading(video.filename().string()))
    video_lock.emplace(std::move(*held));
  else
    return fail("Failed to save the merged video: " + held.error());
  if (auto held = staged_audio->hold_for_reading(audio.filename().string()))
    audio_lock.emplace(std::move(*held));
  else
    return fail("Failed to save the merged audio: " + held.error());
  if (auto saved = staged_video->commit(); !saved) return fail("Failed to save the merged video: " + saved.error());
  if (auto saved = staged_audio->commit(); !saved) return give_up("Failed to save the merged audio: " + saved.error());
  const std::string audio_text = utf8::lossy(audio.string());
  platform::print_line("✅ 音频提取完成: " + audio_text);

  // What both the project file and the reply tell of the merge.
  Json merged = Json::object();
  merged["video_path"] = video_text;
  merged["audio_path"] = audio_text;
  merged["video_size"] = video_size;
  merged["audio_size"] = audio_size;
  merged["resolution"] = resolution;
  for (const char* sub : {"transcriptions", "exports", "temp"}) {
    if (auto r = make_folder(*folder / sub, std::string("Failed to create subdirectory ") + sub + ": "); !r) {
      return give_up(r.error());
    }
  }

  // The pair the record named before: it goes once the new one is recorded.
  std::vector<fs::path> earlier;
  auto failed = update_project_json(*folder, [&](Json& doc) -> Result<void> {
    earlier.clear();
    for (const char* key : {"video_path", "audio_path"})
      if (auto it = doc.find(key); it != doc.end() && it->is_string()) earlier.emplace_back(it->get<std::string>());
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
  if (failed) return give_up(project_file_error_text(*failed));
  unlocked();
  platform::print_line("✅ 项目信息已更新: " + utf8::lossy((*folder / "project.json").string()));
  // Only a merge's own files in this project's media folder: a record may
  // name a file of the user's anywhere. A stop before this leaves them to
  // the next start's sweep.
  for (const auto& path : earlier)
    if (path.parent_path() == media_dir && is_merge_name(path.filename().string()) && path != video && path != audio)
      remove_unrecorded(path);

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
