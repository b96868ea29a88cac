#pragma once
// project.json: one JSON object per project folder, read whole and written
// back whole by everyone who keeps something in it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/json.h"
#include "records/result.h"

namespace quorle::projects {

using json::Json;

// The core's form of the file: two-space indentation, keys in ascending byte
// order, UTF-8 unescaped, no final newline.
std::string format_project_json(const Json& doc);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc_now();

// How an update of project.json failed, before the caller words it.
struct ProjectFileError {
  enum Stage { NoFolder, Missing, Read, Parse, NotObject, Refused, Write } stage;
  std::string detail;  // the system's or the parser's text; for Refused the change's own, for NoFolder the folder
};

// "项目文件夹不存在: <folder>", "读取项目文件失败: ..."
// (also for a missing one),
// "解析项目文件失败: ...", "写入项目文件失败: ...";
// a refusal of the change as it worded it.
std::string project_file_error_text(const ProjectFileError& e);

// Reads `folder`/project.json (a missing file reads as an empty object), lets
// `change` set its keys and replaces the file, keeping its permissions. The
// folder must be there (stage NoFolder otherwise, also when it goes while
// the lock is awaited): a write never makes a project folder, only a create
// does, so a project deleted meanwhile stays deleted.
// Writers of this process and of others are serialised on the file's lock, and the
// file is replaced in one rename, so no reader sees half a file. A file that
// does not parse, or whose top level is not an object, is left alone, and so
// is the file when `change` refuses.
std::optional<ProjectFileError> update_project_json(const std::filesystem::path& folder,
                                                    const std::function<Result<void>(Json& doc)>& change);

// Replaces the file at `path` with `bytes` through a temporary file beside it,
// keeping the old file's permissions; a project.json or cli_result.json is
// written under its lock (platform/file_lock.h). Missing folders are not created. Errors are the system's text.
Result<void> replace_document(const std::filesystem::path& path, const std::string& bytes);

// What a change of an existing project.json asks for.
enum class ProjectEdit { Write, Keep };

// The same for a project.json that must exist already: nothing is created (a
// missing file is stage Missing), `change` decides whether the file is written
// back, and its error (stage Refused, its text as detail) leaves the file alone.
std::optional<ProjectFileError> edit_project_json(const std::filesystem::path& folder,
                                                  const std::function<Result<ProjectEdit>(Json& doc)>& change);

}  // namespace quorle::projects
