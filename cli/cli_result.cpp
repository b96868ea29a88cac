/*
 * Maintains cli_result.json, the project file that lists imported media and their transcribed
 * segments. Each update passes a callback to `rewrite_cli_result`, which locks the file, reads it,
 * lets the callback build the new document and replaces the file. `cli_import_media` comes first,
 * as it creates the file and the media entry; `store_cli_segments` later finds that entry through
 * `find_media_entry` and fails if the file or the entry is absent. The path helpers supply the
 * names that are stored on import and compared again on lookup.
 */
#include "cli/cli_result.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "cli/result_export.h"
#include "media/audio_info.h"
#include "online/service_exchange.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "projects/project_file.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;

// The last component of a path, or none when there is no real name, as for "/", "." or "a/..". It
// works on the text alone and never touches the disk.
std::optional<std::string> path_file_name(std::string_view path) {
  // "a/b/", "a/b/." and "a/b" all end in "b".
  for (;;) {
    // The endings can be mixed, so stripping repeats: "a/b/./" becomes "a/b/.", then "a/b".
    if (path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// Only the last extension goes: "talk.final.wav" gives "talk.final". A name whose only dot comes
// first, such as ".wav", is kept whole.
std::optional<std::string> path_file_stem(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

// Each level is checked for its type before it is used, since the settings may lack any of them. A
// blank value counts as no project; any other is returned as stored, untrimmed.
std::optional<std::string> current_project_of(const Json& app) {
  if (!app.is_object()) return std::nullopt;
  auto config = app.find("app_config");
  if (config == app.end() || !config->is_object()) return std::nullopt;
  auto v = config->find("currentProject");
  if (v == config->end() || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (utf8::trim(s).empty()) return std::nullopt;
  return s;
}

// The one way this code writes the file. `change` receives the current text, or none when there is
// no file yet, and returns the whole new document; if it fails, the file stays as it was.
Result<void> rewrite_cli_result(const fs::path& project,
                                const std::function<Result<Json>(const std::optional<std::string>& text)>& change) {
  const fs::path file = project / "cli_result.json";
  // The lock object lives until the function returns, so reading, changing and replacing form one
  // step and two runs that both take the lock cannot lose each other's entries.
  platform::FileLock lock(file);
  if (!lock.held()) return fail("写入 CLI 结果文件失败: " + lock.reason());
  std::optional<std::string> text;
  struct stat st;
  // A file that exists but cannot be read, or is not UTF-8, is a failure and not "no file";
  // otherwise the callback could start a new document over it.
  if (::stat(file.c_str(), &st) == 0) {
    auto bytes = platform::read_own_file(file);
    if (!bytes) return fail("读取 CLI 结果文件失败: " + bytes.error());
    if (!utf8::is_valid(*bytes)) return fail("读取 CLI 结果文件失败: stream did not contain valid UTF-8");
    text = std::move(*bytes);
  }
  auto doc = change(text);
  if (!doc) return fail(doc.error());
  if (auto w = platform::replace_file(file, projects::format_project_json(*doc), platform::FileMode::Keep); !w)
    return fail("写入 CLI 结果文件失败: " + w.error());
  return {};
}

namespace {

// The type is tested before the text is taken, because a field in the file may hold any JSON
// value; a wrong type simply does not match.
bool string_is(const Json& entry, const char* key, std::string_view want) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// JSON has no way to write NaN or infinity, so such a length is stored as null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json new_media_entry(const std::string& audio_path, const std::string& readable, const std::string& stem,
                     const std::string& timeline_name) {
  media::WavInfo info;
  if (auto r = media::read_wav_info(readable)) {
    info = *r;
  } else {
    info.codec.clear();  // not a readable WAV file: zeros and no codec
  }
  // `path` and `audio_path` start out equal, and `name` and `timeline_name` are lookup keys too,
  // so `find_media_entry` can reach the entry by any of the four. `segments` stays empty until
  // `store_cli_segments` fills it.
  return Json{{"audio_path", audio_path},
              {"bitrate", info.bitrate},
              {"channels", info.channels},
              {"codec", info.codec},
              {"createdAt", projects::rfc3339_utc_now()},
              {"duration", number_or_null(info.duration)},
              {"file_size", info.file_size},
              {"from", "dav"},
              {"id", online::random_uuid_v4()},
              {"import_time", projects::rfc3339_utc_now()},
              {"name", stem},
              {"path", audio_path},
              {"sample_rate", info.sample_rate},
              {"segments", Json::array()},
              {"timeline_name", timeline_name},
              {"type", "audio"}};
}

}  // namespace

// Returns a pointer into `media_files`, valid only while the array is not resized. Entries are
// tried in order and the first that meets any one test wins.
Json* find_media_entry(Json& media_files, std::string_view path) {
  if (!media_files.is_array()) return nullptr;
  const auto stem = path_file_stem(path);
  const auto name = path_file_name(path);
  // For "/a/clip.wav" both "clip" and "clip.wav" are compared with the entry's two names. A name
  // that is not valid UTF-8 is left out of the comparison.
  auto names_it = [](const Json& e, const std::optional<std::string>& s) {
    return s && utf8::is_valid(*s) && (string_is(e, "name", *s) || string_is(e, "timeline_name", *s));
  };
  for (Json& e : media_files) {
    if (!e.is_object()) continue;
    if (string_is(e, "path", path) || string_is(e, "audio_path", path) || names_it(e, stem) || names_it(e, name))
      return &e;
  }
  return nullptr;
}

Result<std::string> cli_import_media(const std::string& audio_path, const std::string& project_folder,
                                     const std::string& timeline_name, const std::string& readable) {
  struct stat st;
  // This test must come before the media folder is made: `create_directories` would also create a
  // missing project folder and hide the mistake.
  if (::stat(project_folder.c_str(), &st) != 0) return fail("项目目录不存在: " + project_folder);
  const auto project_name = path_file_name(project_folder);
  if (!project_name || !utf8::is_valid(*project_name)) return fail("无法获取项目名称");
  std::printf("使用现有项目: %s\n项目路径: %s\n", project_name->c_str(), project_folder.c_str());
  std::fflush(stdout);

  std::error_code ec;
  fs::create_directories(fs::path(project_folder) / "media", ec);
  if (ec) return fail("创建媒体目录失败: " + platform::os_error_text(ec.value()));
  const auto stem = path_file_stem(audio_path);
  if (!stem) return fail("无法获取文件名");
  // The name goes into JSON, which must be UTF-8, so bytes that are not are replaced rather than
  // refused.
  const std::string name = utf8::lossy(*stem);

  auto r = rewrite_cli_result(project_folder, [&](const std::optional<std::string>& text) -> Result<Json> {
    Json doc = Json::object();
    if (!text) {
      doc = Json{{"createdAt", projects::rfc3339_utc_now()},
                 {"id", online::random_uuid_v4()},
                 {"mediaFiles", Json::array()},
                 {"name", *project_name},
                 {"updatedAt", projects::rfc3339_utc_now()}};
    } else if (auto parsed = json::parse(*text); parsed && parsed->is_object()) {
      // Anything else (not JSON, or not an object) starts over with an empty object.
      doc = std::move(*parsed);
    }
    // A document that started over as an empty object gets its array here. A `mediaFiles` of
    // another type is refused below, which leaves the file untouched.
    if (!doc.contains("mediaFiles")) doc["mediaFiles"] = Json::array();
    Json& media_files = doc["mediaFiles"];
    if (!media_files.is_array()) return fail("mediaFiles 不是数组");
    // Importing the same path again keeps the existing entry with its segments and renews only
    // `updatedAt`. The comparison is by exact path, so two files with the same stem in different
    // folders each get an entry.
    bool known = false;
    for (const Json& e : media_files) known = known || (e.is_object() && string_is(e, "path", audio_path));
    if (!known)
      media_files.push_back(new_media_entry(audio_path, readable.empty() ? audio_path : readable, name, timeline_name));
    doc["updatedAt"] = projects::rfc3339_utc_now();
    return doc;
  });
  if (!r) return fail(r.error());
  std::printf("  ✓ CLI 结果配置已更新\n");
  std::fflush(stdout);
  return audio_path;
}

namespace {

// An optional text in debug form: None, or Some("…") escaped.
std::string debug_optional(const std::optional<std::string>& s) {
  // A text that is not UTF-8 is also shown as None, which keeps the error message printable.
  if (!s || !utf8::is_valid(*s)) return "None";
  return "Some(" + json::debug_quoted(*s) + ")";
}

}  // namespace

// Unlike the import, this never starts a new document: a missing file, bad JSON or an unknown
// media path is an error, and nothing is written.
Result<void> store_cli_segments(const fs::path& project, const std::string& audio_path,
                                const std::vector<ResultSegment>& segments, const std::string& language) {
  const fs::path file = project / "cli_result.json";
  return rewrite_cli_result(project, [&](const std::optional<std::string>& text) -> Result<Json> {
    if (!text) return fail("CLI 结果文件不存在: " + file.string());
    auto parsed = json::parse(*text);
    if (!parsed) return fail("解析 CLI 结果文件失败: " + parsed.error());
    Json doc = std::move(*parsed);
    if (!doc.is_object() || !doc.contains("mediaFiles")) return fail("CLI 结果文件中没有 mediaFiles 字段");
    if (!doc["mediaFiles"].is_array()) return fail("mediaFiles 不是数组");
    // `entry` points inside `doc`, so its fields are set before `doc` itself is touched again.
    Json* entry = find_media_entry(doc["mediaFiles"], audio_path);
    if (!entry) {
      return fail("未找到媒体文件: " + audio_path + " (file_name=" + debug_optional(path_file_name(audio_path)) +
                  ", stem=" + debug_optional(path_file_stem(audio_path)) + ")");
    }
    // The new list replaces the old one whole, so a second run does not append to the first, and
    // an empty `segments` clears what was there.
    Json list = Json::array();
    for (const auto& s : segments) list.push_back(result_segment_value(s));
    (*entry)["segments"] = std::move(list);
    (*entry)["lang"] = language;
    doc["updatedAt"] = projects::rfc3339_utc_now();
    return doc;
  });
}

}  // namespace quorle::cli
