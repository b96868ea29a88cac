#pragma once
// cli_result.json: the project's record of the media that command-line runs
// worked on and the subtitle segments they made for each. Every writer goes
// through `rewrite_cli_result`, which serialises writers of the project
// folder across processes and replaces the file in one rename, so two runs
// never lose each other's entries and no reader sees half a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_segment.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::cli {

using json::Json;

// The last component of a path, a trailing separator ignored; none for "/",
// "" or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);
// That name without its last extension (a leading dot is not one).
std::optional<std::string> path_file_stem(std::string_view path);

// app.json's `app_config`.`currentProject` when it is a non-blank string, as stored.
std::optional<std::string> current_project_of(const Json& app_json);

// Under the project folder's lock: hands `change` the file's text (nothing
// when the file does not exist) and writes the document it gives back in
// place of the file. Errors of `change` are returned as they are, and leave
// the file untouched; read and write errors are worded here.
Result<void> rewrite_cli_result(const std::filesystem::path& project,
                                const std::function<Result<Json>(const std::optional<std::string>& text)>& change);

// The first entry of `media_files` that `path` names: by its path or
// audio_path, or by its name or timeline name equal to the path's stem or
// file name. Exact byte comparisons; null when none matches.
Json* find_media_entry(Json& media_files, std::string_view path);

// Adds an entry for `audio_path` to the project's file (created when
// missing) unless one has that path already; gives the audio path back. The
// entry's facts of the file are read from `readable` when given (what the
// run holds of a file it wrote at `audio_path`), else from `audio_path`.
Result<std::string> cli_import_media(const std::string& audio_path, const std::string& project_folder,
                                     const std::string& timeline_name, const std::string& readable = {});

// Stores a finished transcription in the entry of `audio_path`: its
// segments and language; the file must exist and hold the entry.
Result<void> store_cli_segments(const std::filesystem::path& project, const std::string& audio_path,
                                const std::vector<ResultSegment>& segments, const std::string& language);

}  // namespace quorle::cli
