#include "projects/project_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectFiles[] = {"project.json", "cli_result.json"};

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

using platform::os_error_text;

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
    if (ec == std::errc::no_such_file_or_directory) {  // a writer's temporary file renamed meanwhile
      ec.clear();
      continue;
    }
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

namespace {

struct Blocked {
  fs::path path;
  std::string why;
};

// Why `path` (an entry of the folder `parent`, whose metadata is `parent_st`)
// could not be removed by this process, looking into folders that go whole;
// nothing when it can. Checked before anything is removed, so that a delete
// that cannot finish removes nothing.
std::optional<Blocked> unremovable(const fs::path& parent, const struct stat& parent_st, const fs::path& path) {
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return Blocked{parent, os_error_text(errno)};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(Blocked{path, os_error_text(errno)});
  const uid_t me = ::geteuid();
  if ((parent_st.st_mode & S_ISVTX) && me != 0 && me != parent_st.st_uid && me != st.st_uid)
    return Blocked{path, os_error_text(EPERM) + ", " + shown(parent) + " 设有粘滞位"};
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) return Blocked{path, os_error_text(errno)};
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (auto b = unremovable(path, st, it->path())) return b;
  if (ec) return Blocked{path, os_error_text(ec.value())};
  return std::nullopt;
}

bool is_lock_name(std::string_view name) {
  return std::any_of(std::begin(kProjectFiles), std::end(kProjectFiles),
                     [&](std::string_view file) { return name == platform::lock_file_name(file); });
}

constexpr std::string_view kRemoving = ".removing-";

// A name beside `folder` that no project has: the folder's last steps are
// taken under it, once it holds only its lock files.
std::string removal_prefix(std::string_view folder_name) {
  std::string out(".");
  out.append(folder_name).append(kRemoving);
  return out;
}

fs::path removal_name(const fs::path& folder) {
  static std::atomic<unsigned> counter = 0;
  std::string name = removal_prefix(folder.filename().string());
  name.append(std::to_string(::getpid())).append("-").append(std::to_string(++counter));
  return folder.parent_path() / name;
}

// Whether `name` is one of removal_name's for `folder_name`: ".<folder>.removing-<pid>-<n>".
bool is_removal_name(std::string_view name, std::string_view folder_name) {
  const std::string head = removal_prefix(folder_name);
  if (!name.starts_with(head)) return false;
  const std::string_view tail = name.substr(head.size());
  const auto dash = tail.find('-');
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

}  // namespace

void sweep_removal_leftovers(const fs::path& folder) {
  const std::string name = folder.filename().string();
  auto entries = entries_of(folder.parent_path().empty() ? fs::path(".") : folder.parent_path());
  if (!entries) return;
  for (const Entry& e : *entries) {
    if (!e.folder || !is_removal_name(e.name, name)) continue;
    const fs::path left = folder.parent_path() / e.name;
    auto inside = entries_of(left);
    if (!inside || !std::all_of(inside->begin(), inside->end(), [](const Entry& i) { return i.file && is_lock_name(i.name); }))
      continue;
    for (const Entry& i : *inside) ::unlink((left / i.name).c_str());
    ::rmdir(left.c_str());
  }
}

bool is_project_record(std::string_view text) {
  auto doc = json::parse(text);
  return doc && is_project_document(*doc);
}

bool is_project_document(const json::Json& doc) {
  if (!doc.is_object()) return false;
  const auto at = [&](const char* key) -> const json::Json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json::Json *name = at("name"), *id = at("id"), *media = at("mediaFiles"), *merged = at("source_video_paths");
  if (!name || !name->is_string()) return false;
  if (id && !id->is_string()) return false;
  if (media && !media->is_array()) return false;
  return media || (id && id->get_ref<const std::string&>().starts_with("project-")) || (merged && merged->is_array());
}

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
    if (e.name == "project.json") {
      // Only a record of ours makes the folder a project; anything else by that name is another program's.
      if (!e.file) return FolderHolds::Other;
      auto text = platform::read_regular_file(folder / e.name);
      if (!text || !is_project_record(*text)) return FolderHolds::Other;
      record = true;
      continue;
    }
    // The skeleton's subfolders are empty: a create makes them before anything goes in.
    const bool ours =
        (e.folder || e.file) && is_project_entry(e.name, e.folder) && (!e.folder || is_empty_folder(folder / e.name));
    skeleton = skeleton && ours;
  }
  if (record) return FolderHolds::Project;
  return skeleton ? FolderHolds::Skeleton : FolderHolds::Other;
}

Result<MadeFolder> make_project_folder(const fs::path& folder, bool adopt_project) {
  const FolderHolds holds = inspect_project_folder(folder);
  if (holds == FolderHolds::Other || (holds == FolderHolds::Project && !adopt_project))
    return fail("项目已存在: " + shown(folder));
  sweep_removal_leftovers(folder);
  MadeFolder made;
  std::error_code ec;
  made.folder = fs::create_directories(folder, ec);
  if (ec) {
    unmake_project_folder(folder, made, {});
    return fail("创建项目目录失败: " + platform::os_error_text(ec.value()));
  }
  for (std::string_view sub : kProjectSubfolders) {
    if (fs::create_directory(folder / sub, ec)) made.subfolders.emplace_back(sub);
    if (ec) {
      unmake_project_folder(folder, made, {});
      return fail("创建子目录失败 " + std::string(sub) + ": " + platform::os_error_text(ec.value()));
    }
  }
  return made;
}

void unmake_project_folder(const fs::path& folder, const MadeFolder& made, const std::vector<std::string>& files) {
  for (const std::string& name : files) ::unlink((folder / name).c_str());
  for (const std::string& sub : made.subfolders) ::rmdir((folder / sub).c_str());
  if (!made.folder) return;
  // A folder this create made holds nothing of anyone else's: the lock and
  // temporary files its writes left are its own.
  if (auto entries = entries_of(folder))
    for (const Entry& e : *entries)
      if (e.file && e.name != "project.json" && e.name != "cli_result.json" && is_project_entry(e.name, false))
        ::unlink((folder / e.name).c_str());
  ::rmdir(folder.c_str());
}

Result<Removal> remove_project_folder(const fs::path& folder) {
  const auto refuse = [&] { return fail("不是项目目录: " + shown(folder)); };
  const FolderHolds holds = inspect_project_folder(folder);
  if (holds != FolderHolds::Project && holds != FolderHolds::Skeleton) return refuse();
  // Removed below the folder's real place, entering nothing through a link:
  // a subfolder swapped for a link goes as the link.
  const auto real = platform::resolve_links(folder, false);
  if (!real) return refuse();
  sweep_removal_leftovers(*real);
  const auto ours = [](const Entry& e) { return (e.folder || e.file) && is_project_entry(e.name, e.folder); };
  {
    auto entries = entries_of(*real);
    if (!entries) return refuse();
    struct stat folder_st, parent_st;
    if (::lstat(real->c_str(), &folder_st) != 0) return refuse();
    bool kept = false;
    for (const Entry& e : *entries) {
      kept = kept || !ours(e);
      if (!ours(e)) continue;
      if (auto b = unremovable(*real, folder_st, *real / e.name))
        return fail("无法删除 " + shown(b->path) + "，未删除任何文件: " + b->why);
    }
    const fs::path parent = real->parent_path();
    if (!kept && ::lstat(parent.c_str(), &parent_st) == 0)
      if (auto b = unremovable(parent, parent_st, *real))
        return fail("无法删除 " + shown(b->path) + "，未删除任何文件: " + b->why);
  }

  // No writer of the project's two files is in the middle of a write while they go.
  platform::FileLock record_lock(*real / "project.json");
  if (!record_lock.held()) return fail("删除项目目录失败: " + record_lock.reason());
  platform::FileLock result_lock(*real / "cli_result.json");
  if (!result_lock.held()) return fail("删除项目目录失败: " + result_lock.reason());
  auto entries = entries_of(*real);
  if (!entries) return refuse();
  Removal out;
  const auto removed = [&](const fs::path& dir, const Entry& e) -> Result<void> {
    if (int err = platform::remove_no_links(dir / e.name, true); err && err != ENOENT)
      return fail("删除项目目录失败: " + platform::os_error_text(err));
    out.removed.push_back(e.name + (e.folder ? "/" : ""));
    return {};
  };
  const Entry* record = nullptr;
  for (const Entry& e : *entries) {
    if (!ours(e)) {
      out.kept.push_back(e.name + (e.folder ? "/" : ""));
    } else if (e.name == "project.json") {
      record = &e;
    } else if (!is_lock_name(e.name)) {
      if (auto r = removed(*real, e); !r) return fail(r.error());
    }
  }
  if (record)
    if (auto r = removed(*real, *record); !r) return fail(r.error());
  std::sort(out.removed.begin(), out.removed.end());
  std::sort(out.kept.begin(), out.kept.end());
  // The project is gone now. The lock files go under their locks: a writer
  // that waited on one finds it removed and writes nothing.
  fs::path place = *real;
  if (out.kept.empty()) {
    // Off its name first, so that no writer can make a lock file in it anew.
    const fs::path away = removal_name(*real);
    if (::rename(real->c_str(), away.c_str()) == 0) place = away;
  }
  for (std::string_view file : kProjectFiles) ::unlink((place / platform::lock_file_name(file)).c_str());
  if (!out.kept.empty()) return out;
  if (int err = platform::remove_no_links(place, false); err && err != ENOENT) {
    if (place != *real) ::rename(place.c_str(), real->c_str());  // left where the user knows it
    out.left = os_error_text(err);
    return out;
  }
  out.folder_gone = true;
  return out;
}

}  // namespace quorle::projects
