// quorle-cli's manuscript-matching, format-draft and installed-models: the
// client finds its files, the shared command-line runs do the work.

#include <cstdio>

#include "cli/cli.h"
#include "cli/cli_result.h"
#include "cli/client_app.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;

namespace {

// Returns 1 so a command can print its error and exit in one statement. The prefix belongs to this
// file's commands; those using print_failure write the bare text.
int fail_with(const std::string& text) {
  std::fprintf(stderr, "quorle_error=%s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

// Only builds the path: whether the result file exists is not checked here. A blank name is
// refused before any stem is taken.
Result<fs::path> matching_result_path(const fs::path& project, std::string_view name) {
  const std::string trimmed(utf8::trim(name));
  if (trimmed.empty()) return fail("名称不能为空");
  // interview, interview.json and interview.mp4 all name one result file.
  auto stem = path_file_stem(trimmed);
  // The trimmed name itself is the fallback when there is no stem, or the stem is blank or not
  // valid UTF-8, so the file name is never just ".json".
  const std::string base = stem && utf8::is_valid(*stem) && !utf8::trim(*stem).empty() ? *stem : trimmed;
  return project / "transcriptions" / (base + ".json");
}

int cmd_manuscript_matching(ManuscriptMatchingArgs args) {
  std::optional<std::string> project_name;
  if (args.project && !utf8::trim(*args.project).empty()) project_name = std::string(utf8::trim(*args.project));
  if (!project_name) project_name = client_current_project_name();
  if (!project_name) return fail_with("请通过 `--project` 指定项目，或先在 GUI/CLI 中打开一个当前项目");
  // Cleaning can empty a name that was not blank, hence a second check before the folder is looked
  // up.
  const std::string project = sanitize_project_name(*project_name);
  if (project.empty()) return fail_with("项目名称无效");
  auto folder = client_project_dir(project);
  if (!folder) return fail_with("解析项目目录失败: " + folder.error());
  auto result_path = matching_result_path(*folder, args.name);
  if (!result_path) return fail_with(result_path.error());
  const bool follow = parse_cli_flag(args.enable_splite_follows_script);
  const std::string shown = utf8::lossy(result_path->string());
  std::printf("开始文稿匹配\n\n  项目名称: %s\n  文稿路径: %s\n  转录结果路径: %s\n  拆行遵循文稿: %s\n\n",
              project.c_str(), args.manuscript_path.c_str(), shown.c_str(), follow ? "true" : "false");
  // Flushed before the run starts, so the header is not held in the buffer while matching works,
  // even when stdout is a pipe.
  std::fflush(stdout);
  return report_matching_outcome(cli_run(args.manuscript_path, shown, follow));
}

// Standard output gets the formatted text alone, with no heading and no newline added, so it can
// be redirected to a file as it is.
int cmd_format_draft(const FormatDraftArgs& args) {
  auto text = read_text_file(args.path);
  if (!text) return fail_with("读取文稿文件失败: " + text.error());
  std::fputs(formatted_draft(*text).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

int cmd_installed_models() { return print_installed_models(); }

}  // namespace quorle::cli
