/*
 * Runs one edit over the project's JSON document and turns the outcome into success, a quiet skip
 * or an error text. The folder comes from batch_project_directory; the edit callback finds the
 * media entry, fills it and answers Write, or answers Keep when no entry fits. A captured flag
 * then tells these two apart after the edit.
 */
#include "batch/project_sync.h"

#include <cstdio>

#include "batch/result_files.h"
#include "batch/settings.h"
#include "platform/file_io.h"
#include "projects/project_file.h"

namespace quorle::batch {

namespace {

using json::Json;

// A missing key or a value that is not text counts as unequal. The is_string test must come before
// get_ref, which throws on another type.
bool text_equals(const Json& entry, const char* key, const std::string& want) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

Json* find_media_file_entry(Json& media_files, const BatchTranscriptionFileInput& file) {
  // Array order decides, not which key matched: an earlier entry equal by name wins over a later
  // one equal by id. The result points into media_files, so it holds only until that array
  // changes.
  for (Json& entry : media_files) {
    if (!entry.is_object()) continue;
    if (text_equals(entry, "id", file.id) || text_equals(entry, "path", file.path) ||
        text_equals(entry, "audio_path", file.path) || text_equals(entry, "name", file.name))
      return &entry;
  }
  return nullptr;
}

Json segments_to_project_json(const std::vector<Segment>& segments) {
  Json out = Json::array();
  // The index is passed as text here, while the JSON result file passes it as a number.
  for (std::size_t i = 0; i < segments.size(); ++i) out.push_back(segment_result_json(segments[i], std::to_string(i)));
  return out;
}

Result<void> sync_batch_result_to_project(const BatchTranscriptionConfig& config,
                                          const BatchTranscriptionFileInput& file,
                                          const std::vector<Segment>& segments, const std::string& srt_path,
                                          const std::string& now) {
  auto folder = batch_project_directory(config);
  if (!folder) return fail(folder.error());
  bool matched = false;
  auto e = projects::edit_project_json(*folder, [&](Json& doc) -> Result<projects::ProjectEdit> {
    // The SRT text and the mediaFiles array are both checked before the first assignment to the
    // document, so a refusal never follows a half-filled entry.
    auto srt = platform::read_whole_file(srt_path);
    if (!srt) return fail("读取 SRT 文件失败: " + srt.error());
    auto media = doc.find("mediaFiles");
    if (media == doc.end() || !media->is_array()) return fail("project.json 中没有 mediaFiles 数组");
    Json* entry = find_media_file_entry(*media, file);
    if (!entry) return projects::ProjectEdit::Keep;
    matched = true;
    (*entry)["lang"] = config.language;
    (*entry)["srt"] = std::move(*srt);
    (*entry)["segments"] = segments_to_project_json(segments);
    (*entry)["isBilingual"] = false;
    (*entry)["origin_segments"] = Json::array();
    (*entry)["last_updated"] = now;
    doc["updatedAt"] = now;
    doc["lastModified"] = now;
    return projects::ProjectEdit::Write;
  });
  const std::string project_file = (*folder / "project.json").string();
  if (e) {
    switch (e->stage) {
      // A project without its file is a normal case for the caller, so both stages are logged and
      // return success; the remaining stages are failures.
      case projects::ProjectFileError::NoFolder:
      case projects::ProjectFileError::Missing:
        std::printf("[批量转录] project.json 不存在，跳过项目数据同步: %s\n", project_file.c_str());
        return {};
      case projects::ProjectFileError::Read:
        return fail("读取 project.json 失败: " + e->detail);
      case projects::ProjectFileError::Parse:
        return fail("解析 project.json 失败: " + e->detail);
      case projects::ProjectFileError::NotObject:
        return fail("project.json 中没有 mediaFiles 数组");
      case projects::ProjectFileError::Refused:
        return fail(e->detail);
      case projects::ProjectFileError::Write:
        return fail("写入 project.json 失败: " + e->detail);
    }
  }
  // Reached only when the edit gave no error, so an unset flag means the callback answered Keep.
  if (!matched) {
    std::printf("[批量转录] 未在 project.json 中找到媒体文件，跳过同步: id=%s, path=%s, name=%s\n", file.id.c_str(),
                file.path.c_str(), file.name.c_str());
    return {};
  }
  std::printf("[批量转录] 已同步 project.json: %s, segments=%zu\n", file.name.c_str(), segments.size());
  return {};
}

}  // namespace quorle::batch
