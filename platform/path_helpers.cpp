/*
 * Turns names, paths and PATH values into cleaned or comparable forms by plain string work, and
 * looks for application bundles on disk. path_entries splits a PATH value, and path_entries_except
 * filters that list by the key cli_tool_path_key makes of each entry. Only the two bundle
 * functions touch the file system, and they turn its errors into false or nullopt.
 */
#include "platform/path_helpers.h"

#include "records/utf8.h"

namespace quorle::platform {

namespace fs = std::filesystem;

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  // All nine are ASCII, so no byte of a multi-byte character is ever touched.
  for (char& c : out)
    if (std::string_view(":<>\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      // Empty pieces are dropped, so a//b and a/b give the same list; the clear after the move
      // puts cur back in a known state.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) out.insert(out.begin(), "/");
  return out;
}

std::string cli_tool_path_key(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::vector<std::string> path_entries(std::string_view path_value) {
  std::vector<std::string> out;
  std::string lossy;
  if (!utf8::is_valid(path_value)) {
    // lossy owns the repaired text that path_value views from here on, so it has to live as long
    // as the loop.
    lossy = utf8::lossy(path_value);
    path_value = lossy;
  }
  for (;;) {
    auto semi = path_value.find(';');
    std::string_view piece = utf8::trim(path_value.substr(0, semi));
    if (!piece.empty()) out.emplace_back(piece);
    if (semi == std::string_view::npos) break;
    path_value.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> path_entries_except(std::string_view path_value, std::string_view launcher_key) {
  std::vector<std::string> out = path_entries(path_value);
  std::erase_if(out, [&](const std::string& entry) { return cli_tool_path_key(entry) == launcher_key; });
  return out;
}

bool is_app_bundle_path(const fs::directory_entry& entry) {
  std::error_code ec;
  // Asked first because is_directory follows links and would accept a link to a folder.
  if (entry.is_symlink(ec) || ec) return false;
  if (!entry.is_directory(ec) || ec) return false;
  std::string name = entry.path().filename().string();
  return utf8::is_valid(name) && name.size() >= 4 && name.ends_with(".app");
}

std::optional<fs::path> find_app_bundle(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (is_app_bundle_path(*it)) return it->path();
  return std::nullopt;
}

}  // namespace quorle::platform
