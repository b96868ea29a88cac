// The manuscript-matching run: an editor's script against a word-timed
// transcript, the result stored in the project's media entry and exported
// beside the transcript.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "alignment/matching.h"
#include "cli/cli.h"
#include "cli/cli_result.h"
#include "cli/result_export.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "projects/project_file.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;

namespace {

// Flushed at every call, as in `err`: this run writes to both streams in turn, and unflushed
// stdout would show up after stderr lines printed later.
void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// True for anything stat() can reach, a folder included, with links followed. Every stat() error,
// such as a folder that may not be entered, counts as absent.
bool has_metadata(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The folder holding `p` ("" for the current one); none for "" or a root.
std::optional<fs::path> parent_of(const fs::path& p) {
  // Telling "" from none matters when this is applied twice: "t/a.json" gives "t" and then "", the
  // current folder, while "a.json" gives "" and then none.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// A folder for system calls: the current one for "".
fs::path as_folder(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

// A value of another type counts as missing, so a number under "name" gives the fallback and no
// error. Callers check that the entry is an object first.
std::string string_or(const Json& entry, const char* key, const char* fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The word-timed input of a run. The flag is read again at export time, where it decides whether
// the JSON file needs a name of its own.
struct Transcript {
  std::vector<Segment> segments;
  bool project_document = false;  // the mediaFiles form of cli_result.json and project.json
};

Result<std::vector<Segment>> read_segments(const Json& value) {
  auto segments = records::from_value<std::vector<Segment>>(value);
  if (!segments) return fail("解析转录片段失败: " + segments.error());
  return segments;
}

// Accepts two shapes and tries a top-level "segments" first, so a document holding both keys is
// read as a plain result. The flag in the returned value records which shape it was.
Result<Transcript> read_transcript(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return fail("读取转录结果文件失败: " + text.error());
  auto root = json::parse(*text);
  if (!root) return fail("解析转录结果文件失败: " + root.error());
  if (root->is_object() && root->contains("segments")) {
    auto segments = read_segments((*root)["segments"]);
    if (!segments) return fail(segments.error());
    return Transcript{std::move(*segments), false};
  }
  if (root->is_object() && root->contains("mediaFiles")) {
    const Json& media = (*root)["mediaFiles"];
    if (!media.is_array()) return fail("mediaFiles 不是数组");
    if (media.empty()) return fail("mediaFiles 为空");
    // Only the first media entry supplies segments, however many the document lists.
    const Json& first = media.front();
    if (!first.is_object() || !first.contains("segments")) return fail("媒体文件中没有转录结果");
    auto segments = read_segments(first["segments"]);
    if (!segments) return fail(segments.error());
    return Transcript{std::move(*segments), true};
  }
  return fail("无法识别的转录结果文件格式，请确保文件包含 'segments' 字段");
}

// Moves texts and words out of the list it is given. Whitespace is collapsed here, ahead of both
// uses, so the project entry and the exported files hold the same texts. The local `out` hides the
// printing function of that name.
std::vector<ResultSegment> result_segments(std::vector<Segment> matched) {
  std::vector<ResultSegment> out;
  out.reserve(matched.size());
  for (auto& s : matched) out.push_back({s.start, s.end, std::move(s.text), std::move(s.words)});
  collapse_segment_whitespace(out);
  return out;
}

// The entry's new segments and time stamps.
void store_in_entry(Json& doc, Json& entry, const std::vector<ResultSegment>& segments) {
  // The new list replaces the old segments whole, while the entry's other fields stay as they are.
  // The values carry no "id"; only the exported document adds those.
  Json list = Json::array();
  for (const auto& s : segments) list.push_back(result_segment_value(s));
  entry["segments"] = std::move(list);
  entry["last_updated"] = projects::rfc3339_utc_now();
  doc["updatedAt"] = projects::rfc3339_utc_now();
}

void list_entry_names(const Json& media_files) {
  err("  可用的媒体文件:\n");
  std::size_t n = 0;
  for (const Json& e : media_files) {
    const std::string name = e.is_object() ? string_or(e, "name", "<无名称>") : "<无名称>";
    err("    " + std::to_string(++n) + ". name: '" + name + "'\n");
  }
}

// The cli_result.json of `project`, when it holds the transcript's entry:
// true once written. Every way it cannot be used is a warning, and project.json
// is tried next; only a failed write ends the run.
Result<bool> update_cli_result(const fs::path& project, const std::string& transcript, const std::string& stem,
                               const std::vector<ResultSegment>& segments) {
  // The file is tested first because its absence is normal: it gives false without a warning, and
  // the run goes on to project.json.
  const fs::path file = project / "cli_result.json";
  if (!has_metadata(file)) return false;
  out("  检测到 cli_result.json，优先从此文件查找媒体文件\n");
  out("  CLI 结果文件路径: " + utf8::lossy(file.string()) + "\n");
  // The callback records here how far it got, since the result below only says that something
  // failed. Neither set: the file was never handed over, and the cause still has to be printed.
  // Only `read`: the callback has already warned. Both: the entry was found and the write failed.
  bool read = false;
  bool matched = false;
  auto r = rewrite_cli_result(as_folder(project), [&](const std::optional<std::string>& text) -> Result<Json> {
    read = true;
    // The file can vanish between the check above and this read, so no text is reported in the
    // system's words for a missing file.
    if (!text) {
      err("  ⚠️ 读取 cli_result.json 失败: " + platform::os_error_text(ENOENT) + "\n");
      // The warning is out already; failing here only stops the rewrite. With `matched` still
      // false, the error itself is dropped below and the function returns false.
      return fail("");
    }
    auto doc = json::parse(*text);
    if (!doc) {
      err("  ⚠️ 解析 cli_result.json 失败: " + doc.error() + "\n");
      return fail("");
    }
    if (!doc->is_object() || !doc->contains("mediaFiles") || !(*doc)["mediaFiles"].is_array()) {
      err("  ⚠️ cli_result.json 中没有 mediaFiles 字段\n");
      return fail("");
    }
    Json& media_files = (*doc)["mediaFiles"];
    // Points into the document's own array, so no media entry may be added or removed while it is
    // in use.
    Json* entry = find_media_entry(media_files, transcript);
    if (!entry) {
      err("  ⚠️ 在 cli_result.json 中未找到匹配的媒体文件\n");
      err("  查找目标: '" + stem + "'\n");
      list_entry_names(media_files);
      return fail("");
    }
    // Set once nothing in the callback can fail any more, so a failure seen with it set comes from
    // writing.
    matched = true;
    store_in_entry(*doc, *entry, segments);
    if (auto name = entry->find("name"); name != entry->end() && name->is_string())
      out("  ✓ 在 cli_result.json 中找到匹配的媒体文件: " + name->get<std::string>() + "\n");
    return doc;
  });
  if (r) {
    out("  ✓ 已更新 cli_result.json\n\n");
    return true;
  }
  if (matched) return fail(r.error());  // the write failed
  if (!read) {
    // The writer words its read failures for its own callers.
    constexpr std::string_view kWorded = "读取 CLI 结果文件失败: ";
    std::string_view cause = r.error();
    // Without this cut the warning would name the read failure twice, once in the writer's words
    // and once in those below.
    if (cause.starts_with(kWorded)) cause.remove_prefix(kWorded.size());
    err("  ⚠️ 读取 cli_result.json 失败: " + std::string(cause) + "\n");
  }
  return false;
}

// Puts a failure into the form the caller reports. A refusal is passed on untouched because its
// text comes from the edit callback, which has put the prefix on already; the other stages get it
// here.
std::string project_file_failure(const projects::ProjectFileError& e) {
  using E = projects::ProjectFileError;
  switch (e.stage) {
    case E::Parse:
      return "quorle_error=解析项目文件失败: " + e.detail;
    case E::NotObject:
      return "quorle_error=项目文件中没有 mediaFiles 字段";
    case E::Refused:
      return e.detail;
    case E::Write:
      return "quorle_error=写入项目文件失败: " + e.detail;
    // These stages share the read message after the switch. They are listed in place of a default
    // label, so that a compiler warning about unhandled values can point out a stage added later.
    case E::NoFolder:
    case E::Missing:
    case E::Read:
      break;
  }
  return "quorle_error=读取项目文件失败: " + e.detail;
}

// project.json of `project`, when it exists: true once its entry was written.
Result<bool> update_project_file(const fs::path& project, const std::string& transcript, const std::string& stem,
                                 const std::vector<ResultSegment>& segments) {
  const fs::path file = project / "project.json";
  // Reached only when cli_result.json did not take the result, hence the wording about both files.
  // It is a warning and not a failure: the subtitle files are still exported.
  if (!has_metadata(file)) {
    err("  ⚠️ 未找到项目文件。cli_result.json 和 project.json 都不存在或无法更新: " +
        json::debug_quoted(utf8::lossy(project.string())) + "\n");
    return false;
  }
  out("  未找到 cli_result.json 或更新失败，尝试从 project.json 查找\n");
  out("  项目文件路径: " + utf8::lossy(file.string()) + "\n");
  bool written = false;
  auto e = projects::edit_project_json(as_folder(project), [&](Json& doc) -> Result<projects::ProjectEdit> {
    // Unlike in cli_result.json, a document without this array ends the run, since there is no
    // further file to try.
    if (!doc.contains("mediaFiles") || !doc["mediaFiles"].is_array())
      return fail("quorle_error=项目文件中没有 mediaFiles 字段");
    Json& media_files = doc["mediaFiles"];
    Json* entry = find_media_entry(media_files, transcript);
    if (!entry) {
      err("  ⚠️ 在 project.json 中未找到匹配的媒体文件\n");
      err("  查找目标: '" + stem + "'\n");
      err("  转录结果路径: '" + transcript + "'\n");
      err("  可用的媒体文件:\n");
      std::size_t n = 0;
      for (const Json& m : media_files) {
        const bool obj = m.is_object();
        err("    " + std::to_string(++n) + ". name='" + (obj ? string_or(m, "name", "<无名称>") : "<无名称>") +
            "', timeline_name='" + (obj ? string_or(m, "timeline_name", "<无时间线名称>") : "<无时间线名称>") +
            "', path='" + (obj ? string_or(m, "path", "<无路径>") : "<无路径>") + "'\n");
      }
      // No matching entry is not an error: the file is left unwritten, `written` stays false and
      // the export goes on.
      return projects::ProjectEdit::Keep;
    }
    store_in_entry(doc, *entry, segments);
    if (auto name = entry->find("name"); name != entry->end() && name->is_string())
      out("  ✓ 在 project.json 中找到匹配的媒体文件: " + name->get<std::string>() + "\n");
    written = true;
    return projects::ProjectEdit::Write;
  });
  // A value here means failure, the reverse of the Result objects around it. It must be tested
  // before `written`, which the callback sets ahead of the actual write.
  if (e) return fail(project_file_failure(*e));
  if (written) out("  ✓ 已更新 project.json\n\n");
  return written;
}

}  // namespace

// Gives the path of the SRT file. Reading, matching and the path checks all come before the first
// write, so a failure in any of them leaves the project as it was. The transcript must lie in a
// folder inside the project folder, because the project is found by going up from it.
Result<std::string> cli_manuscript_matching(const std::string& manuscript_path, const std::string& result_path,
                                            bool follow_script) {
  out("步骤 1/4: 读取文稿文件\n");
  out("  文稿路径: " + manuscript_path + "\n");
  auto manuscript = read_text_file(manuscript_path);
  if (!manuscript) return fail("读取文稿文件失败: " + manuscript.error());
  out("  ✓ 文稿读取成功\n");
  // Counts code points and not bytes: a script of two Chinese characters shows 2, though it takes
  // 6 bytes.
  out("  文稿长度: " + std::to_string(utf8::count_code_points(*manuscript)) + " 字符\n\n");
  out("====开始文稿匹配，进度2%====\n");

  out("步骤 2/4: 读取转录结果\n");
  out("  转录结果路径: " + result_path + "\n");
  auto transcript = read_transcript(result_path);
  if (!transcript) return fail(transcript.error());
  out("====开始文稿匹配，进度5%====\n");
  const fs::path path(result_path);
  const std::optional<fs::path> folder = parent_of(path);
  out("  ✓ 从文件读取转录结果成功\n");
  out("  转录片段数: " + std::to_string(transcript->segments.size()) + "\n\n");

  out("步骤 3/4: 执行文稿匹配\n");
  out(follow_script ? "  模式: 拆行遵循文稿（本地匹配）\n" : "  模式: 文稿纠错（本地校正）\n");
  err("====开始文稿匹配，进度5%====\n");
  auto matched = follow_script ? alignment::align_manuscript_to_transcript(*manuscript, transcript->segments)
                               : alignment::correct_transcript_by_manuscript(*manuscript, transcript->segments);
  if (!matched)
    return fail((follow_script ? "quorle_error=文稿匹配失败: " : "quorle_error=文稿纠错失败: ") + matched.error());
  err("====文稿匹配进度100%====\n");
  out(std::string(follow_script ? "  ✓ 文稿匹配完成，返回 " : "  ✓ 文稿纠错完成，返回 ") +
      std::to_string(matched->segments.size()) + " 个片段\n\n");
  // Has to follow the count printed above, since it moves the segments out of `matched`.
  const std::vector<ResultSegment> segments = result_segments(std::move(matched->segments));

  out("步骤 4/4: 保存纠错结果\n");
  const auto stem = path_file_stem(result_path);
  // The stem is printed and becomes the name of the exported files, so one that is not valid UTF-8
  // is turned down before anything is written.
  if (!stem || !utf8::is_valid(*stem)) return fail("无法从转录结果路径提取文件名");
  out("  媒体文件名: " + *stem + "\n");
  // Two levels up: "p/transcriptions/a.json" gives "p", and "transcriptions/a.json" gives "", the
  // current folder. A bare "a.json" has no second level and fails below.
  const std::optional<fs::path> project = folder ? parent_of(*folder) : std::nullopt;
  if (!project) return fail("无法确定项目目录，转录结果文件应该在 project/transcriptions/ 目录下");

  auto in_cli_result = update_cli_result(*project, result_path, *stem, segments);
  if (!in_cli_result) return fail(in_cli_result.error());
  bool in_project_file = false;
  // At most one of the two files is updated: project.json is tried only when cli_result.json did
  // not take the result.
  if (!*in_cli_result) {
    auto r = update_project_file(*project, result_path, *stem, segments);
    if (!r) return fail(r.error());
    in_project_file = *r;
  }

  std::error_code ec;
  if (!folder->empty()) fs::create_directories(*folder, ec);  // the export reports a folder that is not there
  const std::string out_folder = folder->empty() || !utf8::is_valid(folder->string()) ? "." : folder->string();
  // A project document given as the transcript would be replaced by the
  // result document of the same name: the result goes beside it instead.
  std::string json_base = *stem;
  // Compares the files themselves and not the spelling of their paths, so "./t/a.json" and
  // "t/a.json" count as one. If the target does not exist yet, the answer is false and the plain
  // name is kept. A transcript of the plain "segments" form is replaced by the new result.
  if (transcript->project_document && fs::equivalent(fs::path(out_folder) / (*stem + ".json"), path, ec))
    json_base += "_matched";
  auto files = export_srt_and_json(segments, out_folder, *stem, "zh", json_base);
  if (!files) return fail("生成字幕文件失败: " + files.error());

  out("====文稿匹配纠错完成====\n");
  // Updating neither file still ends in success, because the exported pair holds the result.
  out(*in_cli_result    ? "  已更新 cli_result.json\n"
      : in_project_file ? "  已更新 project.json\n"
                        : "  ⚠️ 未更新项目文件，但已生成纠错结果文件\n");
  out("  媒体文件: " + *stem + "\n");
  out("  生成 SRT 文件: " + files->first + "\n");
  // The JSON path is shown only when its name differs from that of the SRT file.
  if (json_base != *stem) out("  生成 JSON 文件: " + files->second + "\n");
  // Printed only after every step that can fail, so its presence means that the subtitle files are
  // in place.
  out("RUN_SUCCESS=true\n");
  out("=====================================\n\n");
  return files->first;
}

}  // namespace quorle::cli
