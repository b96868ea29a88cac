/*
 * Reads the metadata of audio and video files and writes it onto the matching entries of a
 * project's media list. Both batch imports run through import_media, steered by an ImportKind that
 * supplies the wording, the keys and the reader. Reads are collected by path first and stored
 * together afterwards, so one unreadable file does not stop the others, while a failed save fails
 * the whole batch. A read that had to fall back carries a flag that makes the store fill gaps
 * only.
 */
#include "projects/media_import.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>

#include "media/audio_info.h"
#include "media/media_probe.h"
#include "media/mp4.h"
#include "media/text_util.h"
#include "platform/log_lines.h"
#include "platform/settings_store.h"
#include "projects/project_file.h"
#include "projects/project_root.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;
using json::Json;

ImportMediaProgress import_media_progress(std::uint64_t index, std::uint64_t total, std::string file_name,
                                          std::string_view stage, float percent) {
  ImportMediaProgress p;
  p.current_file_index = index;
  // A total of zero counts as one, which keeps the division below defined.
  p.total_files = total == 0 ? 1 : total;
  p.file_name = std::move(file_name);
  p.stage = std::string(stage);
  p.file_progress = std::clamp(percent, 0.0f, 100.0f);
  // `index` counts from zero, so finished files add one each. File 1 of 4 at 40 percent gives 0.4
  // + 1 = 1.4, and 1.4 / 4 is 35 percent overall.
  const float done = p.file_progress / 100.0f + static_cast<float>(index);
  p.overall_progress = done / static_cast<float>(p.total_files) * 100.0f;
  return p;
}

std::optional<std::string> last_path_component(const std::string& path) {
  std::optional<std::string> last;
  // A trailing slash yields an empty last part, and "." names nothing, so both are passed over:
  // "/a/b/" and "/a/b/." give "b".
  for (const auto& part : fs::path(path)) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // A path that ends in ".." or is only the root has no name of its own, so "a/.." gives none
  // rather than "a".
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

std::optional<std::string> last_file_name(const std::string& path) {
  auto last = last_path_component(path);
  // last_path_component still returns such bytes; this variant is for names that go into text,
  // where invalid UTF-8 cannot stand.
  if (last && !utf8::is_valid(*last)) return std::nullopt;
  return last;
}

namespace {

// Where a file name's extension starts (its last dot), unless it has none.
std::optional<std::size_t> extension_dot(std::string_view name) {
  // Without this test the second dot of ".." would count as the start of an extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".env", is all stem.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

}  // namespace

// The result is a view into `name`, so the caller's text must outlive it. "archive.tar.gz" gives
// "archive.tar".
std::string_view file_stem(std::string_view name) {
  const auto dot = extension_dot(name);
  return dot ? name.substr(0, *dot) : name;
}

// Also a view into `name`, without the dot. "clip." and "clip" both give an empty extension, so
// the two cannot be told apart here.
std::string_view file_extension(std::string_view name) {
  const auto dot = extension_dot(name);
  return dot ? name.substr(*dot + 1) : std::string_view();
}

// Paths without a usable last name, such as "/" or "a/..", are shown whole, with invalid bytes
// made printable by utf8::lossy.
std::string media_display_name(const std::string& path) { return last_file_name(path).value_or(utf8::lossy(path)); }

namespace {

std::string video_name(const std::string& path) {
  const auto name = last_file_name(path);
  return name ? std::string(file_stem(*name)) : utf8::lossy(path);
}

}  // namespace

// Has no error result: when the reader fails, the zero values below go out as metadata and
// fell_back tells the caller not to trust them over what it already holds.
VideoMetadataRead read_video_metadata_or_fallback(const std::string& path) {
  VideoMetadataRead out;
  media::VideoMetadata meta{"0/1", 0.0, 0, 0};
  if (auto r = media::read_video_metadata(path)) {
    meta = std::move(*r);
  } else {
    platform::print_line("⚠️ 视频元数据读取失败，使用降级数据继续导入: " + path + " -> " +
                         r.error());
    out.fell_back = true;
  }
  // `o` refers to the metadata inside `out`, so the assignments below fill the result in place.
  Json& o = out.metadata = Json::object();
  o["file_path"] = path;
  o["duration"] = meta.duration;
  o["width"] = meta.width;
  o["height"] = meta.height;
  o["frame_rate"] = meta.frame_rate;
  o["video_name"] = video_name(path);
  o["cover_path"] = "";
  return out;
}

namespace {

// Only these keys are copied onto a project entry. Other fields the readers set, such as file_path
// and audio_name, reach the reply but not the project.
constexpr const char* kAudioKeys[] = {"duration", "file_size", "bitrate",     "sample_rate",
                                      "channels", "codec",     "created_time"};
constexpr const char* kVideoKeys[] = {"duration", "width", "height", "frame_rate", "cover_path", "video_name"};

// The index of the first media entry whose path is `path`, byte for byte.
std::optional<std::size_t> find_media_entry(const Json& files, const std::string& path) {
  // Entries that are not objects or have no text path are skipped rather than refused. The first
  // match wins, so a second entry with the same path is not updated.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& e = files[i];
    if (!e.is_object()) continue;
    auto p = e.find("path");
    if (p != e.end() && p->is_string() && p->get_ref<const std::string&>() == path) return i;
  }
  return std::nullopt;
}

// Sets `keys` on the entry from `from` (null where it has none; every key
// null when it is not an object), then both times. With `fill_only`, values
// the entry already holds stay.
void set_media_keys(Json& entry, const Json& from, std::span<const char* const> keys, bool fill_only) {
  for (const char* key : keys) {
    // A stored null counts as missing. With fill_only, an entry holding width 1920 keeps it when a
    // fallback read says 0, while an entry without a width gets the 0.
    if (fill_only && entry.contains(key) && !entry[key].is_null()) continue;
    const auto it = from.is_object() ? from.find(key) : from.end();
    entry[key] = from.is_object() && it != from.end() ? *it : Json(nullptr);
  }
  // Both times are renewed on each call, even when fill_only left all the values alone.
  entry["import_time"] = rfc3339_utc_now();
  entry["last_updated"] = rfc3339_utc_now();
}

// The project's mediaFiles, added empty when missing; a value that is not an
// array is refused.
Result<Json*> media_files(Json& doc) {
  if (!doc.contains("mediaFiles")) doc["mediaFiles"] = Json::array();
  Json& files = doc["mediaFiles"];
  if (!files.is_array()) return fail("Failed to get mediaFiles array");
  // The pointer leads into `doc`; it may be used only while the document lives and its mediaFiles
  // is not replaced.
  return &files;
}

struct MediaRead {
  Json metadata;
  bool fell_back = false;
};

// What sets the audio import and the video import apart.
struct ImportKind {
  std::string_view icon;  // of the first line
  std::string_view noun;  // 音频 or 视频
  std::string_view reading_stage, done_stage, failed_stage;
  float done_percent;
  std::string_view reply_key;
  // A span owns nothing, so it must point at arrays that last as long as the kind, as the constant
  // key lists above do.
  std::span<const char* const> keys;
  // An error here fails this one file only; import_media notes it and goes on with the next.
  Result<MediaRead> (*read)(const std::string& path);
};

// A file is imported only when ffprobe reads it as media of the kind: the
// page would otherwise keep a card that can never be opened.
Result<media::MediaStreams> check_media(const std::string& path, bool need_audio) {
  auto streams = media::probe_media_streams(path);
  if (!streams) return fail(streams.error());
  if (need_audio && !streams->audio) return fail("文件中没有音频流");
  return streams;
}

// Tries our own reader once ffprobe has confirmed an audio stream, and builds a smaller record
// from ffprobe's answer when that reader gives up on another format.
Result<MediaRead> read_audio(const std::string& path) {
  auto streams = check_media(path, true);
  if (!streams) return fail(streams.error());
  auto meta = media::read_audio_metadata(path);
  // fell_back keeps its default of false here, so store overwrites the entry's values with these.
  if (meta) return MediaRead{std::move(*meta)};
  // Sound in a format our own reader does not take (m4a, aac): ffprobe's
  // duration, and the entry keeps what it already holds.
  const std::string ext = media::lower_extension(path);
  // These two are the formats our reader is expected to take, so its error means a bad file and is
  // passed on.
  if (ext == "wav" || ext == "mp3") return fail(meta.error());
  // bitrate, sample_rate, channels and created_time are left out on purpose of the fill-only
  // store: an entry that holds them keeps them, and one that does not gets null.
  Json o = Json::object();
  o["file_path"] = utf8::lossy(path);
  o["duration"] = streams->duration ? Json(*streams->duration) : Json(nullptr);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  o["file_size"] = ec ? 0 : size;
  o["codec"] = ext;
  o["audio_name"] = utf8::lossy(fs::path(path).stem().string());
  return MediaRead{std::move(o), true};
}

Result<MediaRead> read_video(const std::string& path) {
  // Audio alone will do: its track is what gets transcribed.
  if (auto ok = check_media(path, false); !ok) return fail(ok.error());
  // This call has no way to fail, so the check above is what turns away a file ffprobe cannot
  // read; without it such a file would be imported with zero values.
  auto r = read_video_metadata_or_fallback(path);
  return MediaRead{std::move(r.metadata), r.fell_back};
}

const ImportKind kAudio{
    .icon = "🎵",
    .noun = "音频",
    .reading_stage = "读取音频元数据",
    .done_stage = "音频元数据完成",
    .failed_stage = "音频元数据失败",
    .done_percent = 40,
    .reply_key = "audio_data",
    .keys = kAudioKeys,
    .read = read_audio,
};

// A video's import ends at 30, below the 35 at which extract_audio_from_video starts, so the bar
// does not run backwards when the extraction follows.
const ImportKind kVideo{
    .icon = "🎬",
    .noun = "视频",
    .reading_stage = "读取视频信息",
    .done_stage = "视频信息完成",
    .failed_stage = "视频信息失败",
    .done_percent = 30,
    .reply_key = "video_data",
    .keys = kVideoKeys,
    .read = read_video,
};

// Copies the reads onto their entries, in ascending byte order of the paths.
Result<void> store(const ImportKind& kind, const std::string& project_name,
                   const std::map<std::string, MediaRead>& reads) {
  const std::string noun(kind.noun);
  platform::print_line("💾 批量保存" + noun + "数据到项目文件...");
  platform::print_line("📁 批量保存 " + std::to_string(reads.size()) + " 个" + noun + "的详细信息到项目");
  auto folder = project_folder(project_name);
  if (!folder) return fail(folder.error());
  // The result is tested the other way round from a Result: it holds a value when the update
  // failed.
  auto failed = update_project_json(*folder, [&](Json& doc) -> Result<void> {
    auto files = media_files(doc);
    if (!files) return fail(files.error());
    platform::print_line("📊 项目中现有 " + std::to_string((*files)->size()) + " 个媒体文件");
    int updated = 0;
    for (const auto& [path, read] : reads) {
      platform::print_line("🔍 查找文件: " + path);
      auto at = find_media_entry(**files, path);
      if (!at) {
        platform::print_line("❌ 未找到文件: " + path);
        // A path without an entry is logged and passed over; no entry is created, and the store
        // still succeeds for the rest.
        continue;
      }
      platform::print_line("✅ 找到文件，位置: " + std::to_string(*at));
      set_media_keys((**files)[*at], read.metadata, kind.keys, read.fell_back);
      ++updated;
      platform::print_line("💾 已更新文件: " + path);
    }
    platform::print_line("📊 批量更新完成: " + std::to_string(updated) + " 个文件已更新");
    return {};
  });
  if (failed) return fail(project_file_error_text(*failed));
  platform::print_line("✅ 项目文件已保存: " + (*folder / "project.json").string());
  platform::print_line("✅ 批量保存成功");
  return {};
}

// Runs one batch in three steps: read each file, store the successful reads with a single project
// update, then build the reply. Per-file errors end up in the reply; a failed store is the one
// error returned.
Result<Json> import_media(const ImportKind& kind, const std::string& project_name,
                          const std::vector<std::string>& paths, const ImportProgressSink& progress) {
  const std::size_t n = paths.size();
  platform::print_line(std::string(kind.icon) + " 开始批量处理 " + std::to_string(n) + " 个" + std::string(kind.noun) +
                       "文件");
  // Keyed by path, so a path given twice is read twice but stored and counted once: a, a and b,
  // all readable, give processed 2.
  std::map<std::string, MediaRead> reads;
  Json errors = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = paths[i];
    const std::string name = media_display_name(path);
    progress(import_media_progress(i, n, name, kind.reading_stage, 10));
    platform::print_line("📁 处理文件 " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " + path);
    auto read = kind.read(path);
    if (read) {
      reads.insert_or_assign(path, std::move(*read));
      platform::print_line("✅ 文件 " + path + " 处理成功");
      progress(import_media_progress(i, n, name, kind.done_stage, kind.done_percent));
    } else {
      platform::print_line("❌ 文件 " + path + " 处理失败: " + read.error());
      errors.push_back("文件 " + path + ": " + read.error());
      // A failed file ends at the same percentage as a finished one, so the overall figure keeps
      // moving.
      progress(import_media_progress(i, n, name, kind.failed_stage, kind.done_percent));
    }
  }
  platform::print_line("📊 批量处理完成: 成功 " + std::to_string(reads.size()) + " 个，失败 " +
                       std::to_string(errors.size()) + " 个");
  // With nothing read, the project is left untouched and the reply below still goes out, with the
  // failures counted in it.
  if (!reads.empty()) {
    if (auto stored = store(kind, project_name, reads); !stored) {
      platform::print_line("❌ 批量保存失败: " + stored.error());
      return fail("批量保存" + std::string(kind.noun) + "数据失败: " + stored.error());
    }
  }
  Json data = Json::object();
  // Taken from the reads, not from the project: after a fallback read the reply shows the fallback
  // figures even where the entry kept older ones.
  for (const auto& [path, read] : reads) data[path] = read.metadata;
  Json reply = Json::object();
  reply["success"] = true;
  reply["processed"] = reads.size();
  // Must be taken before `errors` is moved into the reply on the next line.
  reply["failed"] = errors.size();
  reply["errors"] = std::move(errors);
  reply[std::string(kind.reply_key)] = std::move(data);
  return reply;
}

}  // namespace

Result<Json> process_multiple_audio(const std::string& project_name, const std::vector<std::string>& paths,
                                    const ImportProgressSink& progress) {
  return import_media(kAudio, project_name, paths, progress);
}

Result<Json> process_multiple_videos(const std::string& project_name, const std::vector<std::string>& paths,
                                     const ImportProgressSink& progress) {
  return import_media(kVideo, project_name, paths, progress);
}

// Writes one video's data onto its entry without reading the file itself. When no entry has the
// path, the known paths are logged and the call still succeeds.
Result<void> save_video_data_to_project(const std::string& project_name, const std::string& file_path,
                                        const Json& video_data) {
  // These projects live under the application data folder even when another
  // project root is configured.
  auto folder = project_folder_in(platform::resolve_app_data_dir(), project_name);
  if (!folder) return fail(folder.error());
  auto failed = update_project_json(*folder, [&](Json& doc) -> Result<void> {
    auto files = media_files(doc);
    if (!files) return fail(files.error());
    Json& list = **files;
    platform::print_line("🔍 Looking for MediaFile with path: " + file_path);
    platform::print_line("📁 Current mediaFiles in project: " + json::dump(list));
    // Indexes a const value, which cannot add a missing key, so both callers test contains("path")
    // first.
    auto shown_path = [](const Json& e) {
      const Json& p = e["path"];
      return p.is_string() ? p.get<std::string>() : std::string("None");
    };
    std::optional<std::size_t> found;
    // Written out instead of using find_media_entry so that each comparison is logged; `!found`
    // stops it at the first match.
    for (std::size_t i = 0; i < list.size() && !found; ++i) {
      const Json& e = list[i];
      if (!e.is_object() || !e.contains("path")) continue;
      const bool same = e["path"].is_string() && e["path"].get_ref<const std::string&>() == file_path;
      platform::print_line("🔄 Comparing '" + shown_path(e) + "' with '" + file_path +
                           "': " + (same ? "true" : "false"));
      if (same) found = i;
    }
    if (found) {
      platform::print_line("✅ Found MediaFile at index " + std::to_string(*found) + " for path: " + file_path);
      // With fill_only off, the caller's data replaces what is there: a key that video_data lacks
      // is set to null on the entry.
      set_media_keys(list[*found], video_data, kVideoKeys, false);
    } else {
      platform::print_error_line("❌ Warning: Could not find MediaFile for path: " + file_path);
      platform::print_error_line("Available paths in mediaFiles:");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& e = list[i];
        if (e.is_object() && e.contains("path"))
          platform::print_error_line("  [" + std::to_string(i) + "]: " + shown_path(e));
      }
    }
    return {};
  });
  if (failed) return fail(project_file_error_text(*failed));
  platform::print_line("✅ 视频信息已保存到项目文件: " + (*folder / "project.json").string());
  return {};
}

// The text is written as given, without parsing it, so the caller answers for its format.
Result<void> save_cut_points(const std::string& text, const std::string& path) {
  if (auto r = replace_document(path, text); !r) return fail("Failed to save cut points: " + r.error());
  return {};
}

}  // namespace quorle::projects
