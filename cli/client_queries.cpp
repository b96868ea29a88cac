// quorle-cli's read-only queries: the key settings, the project list, one
// project's SRT files and the hot words. They change no file.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli/cli_result.h"
#include "cli/client_manage.h"
#include "projects/project_folder.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

void print_line(std::string_view text) { std::cout << text << "\n" << std::flush; }

// A missing member and one that is not a string both reach display_or_dash as an empty string, so
// the table does not tell them apart.
std::string text_or_dash(const Json& doc, std::initializer_list<std::string_view> keys) {
  return display_or_dash(json_text_at(doc, keys).value_or(""));
}

const char* flag(bool on) { return on ? "true" : "false"; }

// Gives back only a yes or no, so the secret itself cannot reach the table. A key of nothing but
// blanks counts as absent.
bool has_secret(const Json& doc, std::initializer_list<std::string_view> keys) {
  auto text = json_text_at(doc, keys);
  return text && !utf8::trim(*text).empty();
}

}  // namespace

int print_failure(std::string_view text) {
  std::cerr << text << "\n" << std::flush;
  return 1;
}

std::optional<std::string> named_or_current_project(const std::optional<std::string>& option) {
  if (option && !utf8::trim(*option).empty()) return std::string(utf8::trim(*option));
  return client_current_project_name();
}

// Both lookups come before any output, so a failure leaves standard output empty and only the
// error line appears.
int cmd_get_config() {
  auto app = client_read_app_json();
  if (!app) return print_failure(app.error());
  auto data = client_app_data_dir();
  if (!data) return print_failure(data.error());

  const Json& doc = *app;
  const auto current = json_text_at(doc, {"app_config", "currentProject"});
  std::optional<std::string> current_name;
  // The name is taken from the stored path, not looked up in the project list. When it is not
  // valid UTF-8 only the name is dropped; the currentProject row still gets the stored text.
  if (current && !utf8::trim(*current).empty()) {
    current_name = path_file_name(*current);
    if (current_name && !utf8::is_valid(*current_name)) current_name.reset();
  }
  // Either pointer is null when a step on the way is missing, so the rows test it before use. The
  // count takes in every element of the array, while cmd_get_project_list skips some: three
  // entries with one skipped give 3 here and 2 there. An enabled that is not a JSON boolean, such
  // as the text "true", shows as false.
  const Json* projects = json_at(doc, {"project_list", "projects"});
  const Json* enabled = json_at(doc, {"app_config", "apiConfig", "enabled"});

  // Secrets are shown only as present or not.
  const std::vector<std::vector<std::string>> rows = {
      {"app_json_path", utf8::lossy((*data / "app.json").string())},
      {"lastOpenedProject", text_or_dash(doc, {"project_list", "lastOpenedProject"})},
      {"currentProject", display_or_dash(current.value_or(""))},
      {"currentProjectName", display_or_dash(current_name.value_or(""))},
      {"projectDirectory", text_or_dash(doc, {"app_config", "projectDirectory"})},
      {"projectCount", std::to_string(projects && projects->is_array() ? projects->size() : 0)},
      {"customApiEnabled", flag(enabled && enabled->is_boolean() && enabled->get<bool>())},
      {"apiEndpoint", text_or_dash(doc, {"app_config", "apiConfig", "endpoint"})},
      {"apiModel", text_or_dash(doc, {"app_config", "apiConfig", "model"})},
      {"hasApiKey", flag(has_secret(doc, {"app_config", "apiConfig", "apiKey"}))},
      {"hasUserToken", flag(has_secret(doc, {"user_session", "user", "key"}))},
  };
  print_table({"配置项", "值"}, rows);
  return 0;
}

int cmd_get_project_list() {
  auto app = client_read_app_json();
  if (!app) return print_failure(app.error());
  // Taken from the same document as the list, so the mark for the current project and the rows
  // come from one reading of app.json.
  const auto current = current_project_of(*app);
  const Json* projects = json_at(*app, {"project_list", "projects"});
  if (!projects || !projects->is_array() || projects->empty()) {
    print_line("当前没有项目记录");
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : *projects) {
    // An entry an earlier version made for a folder that is no project of
    // ours (another program's project.json) is not shown as one.
    if (auto path = json_text_at(p, {"path"});
        path && projects::inspect_project_folder(*path) == projects::FolderHolds::Other)
      continue;
    // An empty string is shown as it is; only a missing or non-text member is "-".
    auto cell = [&](std::string_view key) { return json_text_at(p, {key}).value_or("-"); };
    // The cells follow the order of the table's headings, and the path must stay second because
    // the next line reads it as row[1].
    std::vector<std::string> row{cell("name"), cell("path"), cell("updatedAt"), cell("lastOpenedAt")};
    // The paths are compared as written, without asking the disk: "/p/demo/" in the list does not
    // match a current project of "/p/demo".
    row.push_back(current && *current == row[1] ? "是" : "");
    rows.push_back(std::move(row));
  }
  // When every entry was skipped, this still runs with no rows and the total says 0; the message
  // about no records is only for a list that is missing or empty.
  print_table({"项目名", "路径", "更新时间", "最近打开时间", "当前项目"}, rows);
  print_line("共有 " + std::to_string(rows.size()) + " 个项目");
  return 0;
}

int cmd_get_project_srt_list(const GetProjectSrtListArgs& args) {
  const auto name = named_or_current_project(args.project_name);
  if (!name) return print_failure("❌ 请通过 `-p` 指定项目名称，或先在 app 中设置当前项目");

  const std::string cleaned = sanitize_project_name(*name);
  if (cleaned.empty()) return print_failure("❌ 项目名称无效");
  auto folder = client_project_dir(cleaned);
  if (!folder) return print_failure("❌ 解析项目目录失败: " + folder.error());
  const std::string shown = utf8::lossy(folder->string());
  struct stat st;
  // stat follows links, so a link to an existing folder passes and one whose target is gone does
  // not. Checking here gives a missing project its own message, apart from a listing that fails.
  if (::stat(folder->c_str(), &st) != 0) return print_failure("❌ 项目目录不存在: " + shown);

  std::vector<fs::path> files;
  // The files are gathered in full before the first line is printed, so a listing that fails part
  // way prints no partial list.
  if (auto r = collect_srt_files(*folder, files); !r) return print_failure("❌ 获取 srt 文件列表失败: " + r.error());
  // Component by component, each by its bytes.
  std::sort(files.begin(), files.end());

  print_line("项目名称: " + cleaned);
  print_line("项目目录: " + shown);
  for (const auto& f : files) print_line(utf8::lossy(f.string()));
  // A project without SRT files is no error: the total is 0 and the exit code stays 0.
  print_line("共有 " + std::to_string(files.size()) + " 个 srt 文件");
  return 0;
}

int cmd_get_hotwords() {
  auto entries = client_read_hot_words();
  if (!entries) return print_failure(entries.error());
  // Printed before the rows are counted, so the user learns where the file belongs even when there
  // are no hot words yet.
  print_line("热词文件路径: " + utf8::lossy(client_hot_words_path().string()));

  // One row for each word of each language. A word kept under two languages takes two rows and
  // counts twice in the total.
  std::vector<std::vector<std::string>> rows;
  for (const auto& entry : *entries) {
    for (const auto& item : entry.hot_words) {
      std::string aliases;
      // The separator goes before every alias but the first: "a" and "b" become "a, b".
      for (std::size_t i = 0; i < item.aliases.size(); ++i) aliases += (i ? ", " : "") + item.aliases[i];
      rows.push_back({entry.lang, item.word, item.aliases.empty() ? "-" : aliases, display_or_dash(item.pinyin),
                      display_or_dash(item.first_letters)});
    }
  }
  // Tests the rows, not the entries: languages whose word lists are all empty also end here.
  if (rows.empty()) {
    print_line("当前没有热词配置");
    return 0;
  }
  print_table({"语言", "热词", "别名", "拼音", "首字母"}, rows);
  print_line("共有 " + std::to_string(rows.size()) + " 个热词");
  return 0;
}

}  // namespace quorle::cli
