// The files quorle-cli shares with quorle: app.json, hot_words.json and the
// project folders, and the plain-text table the query commands print.

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "cli/cli_result.h"
#include "cli/client_app.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/settings_store.h"
#include "projects/project_root.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Reads and replaces the shared JSON files, works out project folders, gathers subtitle files and
// prints tables. A read passes through `read_shared_file`, which turns a missing or blank file
// into "nothing"; each reader then supplies its own empty value, and failures are worded with the
// file's name. Writes of app.json go through `SettingsFile`, and `app_json_result` words its
// errors. Nothing is cached: each question about the current project or the project root reads
// app.json again.
bool has_metadata(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A JSON file that may be missing or blank: nothing then; the reader's text
// otherwise, or "读取 <label> 失败: ...".
Result<std::optional<std::string>> read_shared_file(const fs::path& path, std::string_view label) {
  // Any failure of `stat` counts as a missing file. A file that `stat` can see but that cannot be
  // read is an error instead.
  if (!has_metadata(path)) return std::optional<std::string>();
  auto text = platform::read_own_file(path);
  if (!text) return fail("读取 " + std::string(label) + " 失败: " + text.error());
  if (utf8::trim(*text).empty()) return std::optional<std::string>();
  // Callers have two levels to test: first the Result for a failure, then the optional inside it
  // for a file without content. The text is passed on untrimmed.
  return std::optional<std::string>(std::move(*text));
}

// Null for a value that is not an object as well as for an absent key, so lookups can be chained
// without type checks. The pointer leads into `v` and is valid only while that document lives
// unchanged.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_srt(const fs::path& p) {
  const std::string ext = p.extension().string();  // with its dot
  // Turns away a missing extension and a lone dot. A file named just ".srt" has no extension by
  // the rules of `std::filesystem`, so it is not listed.
  if (ext.size() < 2) return false;
  const std::string_view e = std::string_view(ext).substr(1);
  return utf8::is_valid(e) && utf8::count_code_points(e) == 3 && utf8::ascii_lower(e) == "srt";
}

Result<void> walk_srt(const fs::path& folder, std::vector<fs::path>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  // Links are followed, so a link back up the tree would walk forever.
  struct stat st;
  // Device and inode identify a folder whatever path led to it. A folder seen before ends as a
  // success that adds nothing. If `stat` fails, the walk goes on and opening the folder reports
  // the error.
  if (::stat(folder.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) return {};
  const std::string shown = utf8::lossy(folder.string());
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("读取目录失败 " + shown + ": " + platform::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("读取目录项失败 " + shown + ": " + platform::os_error_text(ec.value()));
    const fs::path path = it->path();
    std::error_code type_ec;
    // Follows links, so a linked folder is walked too, and a folder named "x.srt" is entered
    // rather than listed. When the type cannot be found out, as with a dangling link, the answer
    // is false and the entry is judged by its name alone.
    if (fs::is_directory(path, type_ec)) {
      if (auto r = walk_srt(path, out, seen); !r) return r;
    } else if (is_srt(path)) {
      out.push_back(path);
    }
  }
  // A failed `increment` turns the iterator into the end iterator and ends the loop, so the error
  // has to be looked at once more here; otherwise a partial listing would pass as complete. Paths
  // found before it remain in `out`.
  if (ec) return fail("读取目录项失败 " + shown + ": " + platform::os_error_text(ec.value()));
  return {};
}

}  // namespace

Result<fs::path> client_app_data_dir() { return platform::app_data_dir(); }

Result<Json> client_read_app_json() {
  auto dir = client_app_data_dir();
  if (!dir) return fail(dir.error());
  auto text = read_shared_file(*dir / "app.json", "app.json");
  if (!text) return fail(text.error());
  if (!*text) return Json::object();
  auto doc = json::parse(**text);
  if (!doc) return fail("解析 app.json 失败: " + doc.error());
  return std::move(*doc);
}

namespace {

Result<void> app_json_result(const std::optional<platform::SettingsError>& e) {
  if (!e) return {};
  switch (e->stage) {
    case platform::SettingsError::Read:
      return fail("读取 app.json 失败: " + e->detail);
    case platform::SettingsError::Parse:
      return fail("解析 app.json 失败: " + e->detail);
    case platform::SettingsError::CreateFolder:
      return fail("创建 app.json 目录失败: " + e->detail);
    case platform::SettingsError::Serialize:
      return fail("序列化 app.json 失败: " + e->detail);
    case platform::SettingsError::NotObject:
      // Passed on without a prefix, unlike the other stages, whose texts name the step that
      // failed.
      return fail(e->detail);
    default:
      return fail("写入 app.json 失败: " + e->detail);
  }
}

}  // namespace

Result<void> client_write_app_json(const Json& doc) {
  auto dir = client_app_data_dir();
  if (!dir) return fail(dir.error());
  // Through the settings store: under its lock and replaced in one rename,
  // so quorle never reads half a file.
  return app_json_result(platform::SettingsFile(*dir / "app.json").write(doc));
}

Result<void> client_update_app_json(const std::function<Result<void>(Json& doc)>& change) {
  auto dir = client_app_data_dir();
  if (!dir) return fail(dir.error());
  // Reading and writing happen inside one call. An edit made with `client_read_app_json` followed
  // by `client_write_app_json` would instead overwrite whatever another program wrote between the
  // two.
  return app_json_result(platform::SettingsFile(*dir / "app.json").update(change));
}

std::optional<std::string> client_current_project() {
  auto app = client_read_app_json();
  if (!app) return std::nullopt;
  return current_project_of(*app);
}

std::optional<std::string> client_current_project_name() {
  auto project = client_current_project();
  if (!project) return std::nullopt;
  auto name = path_file_name(*project);
  // A path may hold bytes that are not UTF-8; such a name counts as no name at all.
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  return name;
}

Result<fs::path> client_project_dir(std::string_view name) {
  auto app = client_read_app_json();
  // An app.json that cannot be read is a failure, not a reason to use the default root, since the
  // user's configured folder is then unknown.
  if (!app) return fail(app.error());
  fs::path root;
  const Json* config = member(*app, "app_config");
  const Json* dir = config ? member(*config, "projectDirectory") : nullptr;
  // The type is tested first because `get_ref` needs a string. A value that is absent, blank, of
  // another type or not valid UTF-8 leaves `root` empty, and the application data folder is used
  // below.
  if (dir && dir->is_string() && utf8::is_valid(dir->get_ref<const std::string&>())) {
    const std::string_view trimmed = utf8::trim(dir->get_ref<const std::string&>());
    if (!trimmed.empty()) root = std::string(trimmed);
  }
  if (root.empty()) {
    auto data = client_app_data_dir();
    if (!data) return fail(data.error());
    root = *data;
  }
  return projects::project_folder_in(root, name);
}

std::string sanitize_project_name(std::string_view name) { return projects::project_folder_name(name); }

fs::path client_hot_words_path() {
  auto dir = client_app_data_dir();
  // Without a data folder the bare name remains, which refers to the working directory.
  return dir ? *dir / "hot_words.json" : fs::path("hot_words.json");
}

Result<std::vector<HotWordEntry>> client_read_hot_words() {
  auto text = read_shared_file(client_hot_words_path(), "hot_words.json");
  if (!text) return fail(text.error());
  if (!*text) return std::vector<HotWordEntry>{};
  auto entries = read_hot_words_file(**text);
  if (!entries) return fail("解析 hot_words.json 失败: " + entries.error());
  return entries;
}

Result<void> collect_srt_files(const fs::path& folder, std::vector<fs::path>& out) {
  // A fresh set for each call, so folders are remembered within one walk only. `out` is appended
  // to, never cleared.
  std::set<std::pair<dev_t, ino_t>> seen;
  return walk_srt(folder, out, seen);
}

void print_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += " | ";
    line += cells[i];
    // Cells beyond the known widths get 0 and are printed without padding; cells wider than their
    // column are not cut.
    const std::size_t width = i < widths.size() ? widths[i] : 0;
    const std::size_t len = utf8::count_code_points(cells[i]);
    // The comparison also keeps the unsigned subtraction from wrapping round. A cell of 2 code
    // points in a column of 5 gets 3 blanks.
    if (len < width) line.append(width - len, ' ');
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
}

void print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(utf8::count_code_points(h));
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], utf8::count_code_points(row[i]));
  print_table_row(headers, widths);
  std::string separator;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // As long as the " | " between cells, so the plus signs stand under the bars. Widths 4 and 2
    // give "-----+---".
    if (i > 0) separator += "-+-";
    separator.append(widths[i], '-');
  }
  separator += '\n';
  std::fputs(separator.c_str(), stdout);
  for (const auto& row : rows) print_table_row(row, widths);
  std::fflush(stdout);
}

std::string display_or_dash(std::string_view text) {
  // Trimming serves only the test: " a " comes back with its blanks.
  return utf8::trim(text).empty() ? std::string("-") : std::string(text);
}

}  // namespace quorle::cli
