/*
 * Settles the folder under which projects live and turns a project's name into one folder directly
 * under it. No state is kept: a call that needs the root asks the settings again. A name is folded
 * by project_folder_name first, and project_folder_in then refuses the results that could not be a
 * project's own folder. make_output_folder works the other way round, from an output path back to
 * the project it lies in.
 */
#include "projects/project_root.h"

#include <cstdio>
#include <optional>

#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/settings_store.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;

namespace {

// app.json's projectDirectory when it is usable.
std::optional<std::string> configured_project_directory() {
  auto doc = platform::read_app_json();
  if (!doc || !doc->is_object()) return std::nullopt;
  auto cfg = doc->find("app_config");
  if (cfg == doc->end() || !cfg->is_object()) return std::nullopt;
  auto dir = cfg->find("projectDirectory");
  if (dir == cfg->end() || !dir->is_string()) return std::nullopt;
  const std::string root = dir->get<std::string>();
  if (!utf8::is_valid(root) || utf8::trim(root).empty()) return std::nullopt;
  return root;
}

}  // namespace

fs::path resolve_project_directory() {
  if (auto root = configured_project_directory()) {
    std::printf("✅ 使用配置的项目目录: %s\n", root->c_str());
    std::fflush(stdout);
    return *root;
  }
  const fs::path data = platform::resolve_app_data_dir();
  std::printf("⚠️ 使用默认应用数据目录: %s\n", data.c_str());
  std::fflush(stdout);
  return data;
}

fs::path project_directory() {
  if (auto root = configured_project_directory()) return *root;
  return platform::resolve_app_data_dir();
}

Result<void> make_output_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // Both paths are made absolute and folded as text, links left unresolved. With the root /data,
  // /data/p/media gives "p/media", whose first part p is the project; /other/x gives a path that
  // begins with ".." and skips the check.
  const fs::path root = fs::absolute(project_directory(), ec).lexically_normal();
  const fs::path inside = fs::absolute(folder, ec).lexically_normal().lexically_relative(root);
  if (!inside.empty() && *inside.begin() != "." && *inside.begin() != "..") {
    const std::string project = inside.begin()->string();
    // symlink_status looks at the entry itself, so a project folder that is a link counts as
    // present even when its target is missing.
    if (!is_reserved_folder_name(project) && !fs::exists(fs::symlink_status(root / project, ec)))
      return fail("项目 \"" + project + "\" 已不存在");
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  return {};
}

Result<fs::path> project_folder(std::string_view name) {
  return project_folder_in(resolve_project_directory(), name);
}

namespace {

// The white space the page's rule folds: JavaScript's \s.
bool is_page_white_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// `s` without the page's white space at either end, as its trim() has it:
// U+FEFF goes, U+0085 stays.
std::string_view page_trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const auto d = utf8::decode_at(s, begin);
    if (!d.len || !is_page_white_space(d.c)) break;
    begin += d.len;
  }
  while (end > begin) {
    const auto d = utf8::decode_before(s, end);
    if (!is_page_white_space(d.c)) break;
    end = d.start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string project_folder_name(std::string_view name) {
  std::string out;
  bool in_space = false;
  const std::string_view trimmed = page_trim(name);
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto d = utf8::decode_at(trimmed, i);
    // A length of 0 still takes one byte, so the loop moves on whatever decode_at answers.
    const std::string_view bytes = trimmed.substr(i, d.len ? d.len : 1);
    i += bytes.size();
    const bool unsafe =
        d.c < 0x20 || (d.c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(d.c)) != std::string_view::npos);
    if (unsafe) {
      // Each unsafe character gets its own "_", while a run of spaces shares one: "a: b" becomes
      // "a__b" and "a  b" becomes "a_b". A tab inside the name is below 0x20 and lands here, so
      // two tabs give two.
      out += '_';
      in_space = false;
    } else if (is_page_white_space(d.c)) {
      if (!in_space) out += '_';
      in_space = true;
    } else {
      out += bytes;
      in_space = false;
    }
  }
  return out;
}

bool is_reserved_folder_name(std::string_view folder) { return folder == "models" || folder == "plugin_data"; }

Result<fs::path> project_folder_in(const fs::path& root, std::string_view name) {
  const std::string folder = project_folder_name(name);
  // The NUL is looked for in `name`, since in `folder` it has already become "_".
  if (folder.empty() || folder == "." || folder == ".." || name.find('\0') != std::string_view::npos ||
      is_reserved_folder_name(folder)) {
    return fail("Invalid project name: \"" + utf8::lossy(folder) + "\"");
  }
  return root / folder;
}

}  // namespace quorle::projects
