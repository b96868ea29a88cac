#include "projects/project_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_lock.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectFiles[] = {"project.json", "cli_result.json"};

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

bool is_subfolder_name(std::string_view name) {
  return std::find(kProjectSubfolders.begin(), kProjectSubfolders.end(), name) != kProjectSubfolders.end();
}

struct Entry {
  std::string name;
  bool folder = false, file = false;
};

// The entries of `folder` by their own type (a link is neither); nothing when
// it cannot be listed.
std::optional<std::vector<Entry>> entries_of(const fs::path& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    out.push_back({it->path().filename().string(), fs::is_directory(st), fs::is_regular_file(st)});
  }
  if (ec) return std::nullopt;
  return out;
}

bool is_empty_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_empty(p, ec) && !ec;
}

}  // namespace

bool is_project_entry(std::string_view name, bool is_folder) {
  if (is_folder) return is_subfolder_name(name);
  for (std::string_view file : kProjectFiles)
    if (name == file || name == platform::lock_file_name(file) || platform::is_replacement_temp(name, file))
      return true;
  return false;
}

FolderHolds inspect_project_folder(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? FolderHolds::Nothing : FolderHolds::Other;
  if (!S_ISDIR(st.st_mode)) return FolderHolds::Other;
  auto entries = entries_of(folder);
  if (!entries) return FolderHolds::Other;
  bool record = false, skeleton = true;
  for (const Entry& e : *entries) {
    if (e.file && e.name == "project.json") record = true;
    // The skeleton's subfolders are empty: a create makes them before anything goes in.
    const bool ours = (e.folder || e.file) && is_project_entry(e.name, e.folder) &&
                      (!e.folder || is_empty_folder(folder / e.name)) && e.name != "project.json";
    skeleton = skeleton && ours;
  }
  if (record) return FolderHolds::Project;
  return skeleton ? FolderHolds::Skeleton : FolderHolds::Other;
}

Result<void> make_project_folder(const fs::path& folder, bool adopt_project) {
  const FolderHolds holds = inspect_project_folder(folder);
  if (holds == FolderHolds::Other || (holds == FolderHolds::Project && !adopt_project))
    return fail("项目已存在: " + shown(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建项目目录失败: " + platform::os_error_text(ec.value()));
  for (std::string_view sub : kProjectSubfolders) {
    fs::create_directory(folder / sub, ec);
    if (ec) return fail("创建子目录失败 " + std::string(sub) + ": " + platform::os_error_text(ec.value()));
  }
  return {};
}

Result<bool> remove_project_folder(const fs::path& folder) {
  const auto refuse = [&] { return fail("不是项目目录: " + shown(folder)); };
  const FolderHolds holds = inspect_project_folder(folder);
  if (holds != FolderHolds::Project && holds != FolderHolds::Skeleton) return refuse();
  // Removed below the folder's real place, entering nothing through a link:
  // a subfolder swapped for a link goes as the link.
  const auto real = platform::resolve_links(folder, false);
  if (!real) return refuse();
  auto entries = entries_of(*real);
  if (!entries) return refuse();
  const auto removed = [&](const std::string& name) -> Result<void> {
    if (int e = platform::remove_no_links(*real / name, true))
      return fail("删除项目目录失败: " + platform::os_error_text(e));
    return {};
  };
  // Lock files go last, with the folder: a lock file must not be removed
  // while its folder lives, or a writer that opened it would lock nothing.
  const auto is_lock = [](const std::string& name) {
    return std::any_of(std::begin(kProjectFiles), std::end(kProjectFiles),
                       [&](std::string_view file) { return name == platform::lock_file_name(file); });
  };
  bool kept = false;
  for (const Entry& e : *entries) {
    const bool ours = (e.folder || e.file) && is_project_entry(e.name, e.folder);
    kept = kept || !ours;
    if (!ours || e.name == "project.json" || is_lock(e.name)) continue;
    if (auto r = removed(e.name); !r) return fail(r.error());
  }
  if (auto r = removed("project.json"); !r) return fail(r.error());
  if (kept) return false;
  for (const Entry& e : *entries)
    if (e.file && is_lock(e.name))
      if (auto r = removed(e.name); !r) return fail(r.error());
  if (int e = platform::remove_no_links(*real, false); e && e != ENOENT)
    return fail("删除项目目录失败: " + platform::os_error_text(e));
  return true;
}

}  // namespace quorle::projects
