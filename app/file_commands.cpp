#include "app/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "app/context.h"
#include "app/page_plugins.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/log_lines.h"
#include "platform/no_links.h"
#include "platform/opener.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"
#include "projects/project_folder.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::app {

namespace fs = std::filesystem;

namespace {

// A path as the page gets it: invalid bytes become U+FFFD.
std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// Only where the page may write through its file plug-in: the place the
// path really leads to, with its last part as named.
Result<fs::path> in_page_scope(const std::string& path) {
  static const platform::acl::Grants grants = resolved_grants();
  const platform::acl::Scope* scopes[] = {&grants.global_scopes.at("fs")};
  return checked_file_path(fs::path(path).lexically_normal(), scopes, LastPart::AsNamed);
}

}  // namespace

Result<Answer> get_app_data_dir(Call&) { return Answer::value(path_text(platform::resolve_app_data_dir())); }

Result<Answer> get_app_data_directory(Call& call) { return get_app_data_dir(call); }

Result<Answer> get_download_dir(Call&) {
  // The home folder always resolves here ($HOME, else the user database).
  fs::path dir = platform::downloads_dir();
  struct stat st {};
  // Whatever is there already is taken as it is, even a file.
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create download directory: " + platform::os_error_text(ec.value()));
  }
  return Answer::value(path_text(dir));
}

Result<Answer> delete_file(Call& call) {
  auto path = call.arg<std::string>("path");
  // Removed without following a link on the way.
  auto real = in_page_scope(path);
  if (!real) return fail("Failed to delete file " + path + ": " + real.error());
  platform::UniqueFd dir(platform::open_no_links(real->parent_path(), O_PATH | O_DIRECTORY));
  if (dir.fd < 0 || ::unlinkat(dir.fd, real->filename().c_str(), 0) != 0)
    return fail("Failed to delete file " + path + ": " + platform::os_error_text(errno));
  return Answer::null();
}

Result<Answer> create_dir_all(Call& call) {
  auto path = call.arg<std::string>("path");
  std::error_code ec;
  if (path.empty())
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else
    fs::create_directories(path, ec);
  if (ec) return fail("Failed to create directory " + path + ": " + platform::os_error_text(ec.value()));
  return Answer::null();
}

Result<Answer> file_exists(Call& call) {
  auto path = call.arg<std::string>("path");
  struct stat st {};
  return Answer::value(!path.empty() && ::stat(path.c_str(), &st) == 0);
}

Result<Answer> open_file(Call& call) {
  auto path = call.arg<std::string>("path");
  if (auto r = platform::open_with_system(path); !r) return fail("Failed to open file: " + r.error());
  return Answer::null();
}

Result<Answer> show_in_folder(Call& call) {
  auto path = call.arg<std::string>("path");
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return fail("文件不存在");
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail("Failed to canonicalize path: " + platform::os_error_text(errno));
  std::string canonical = path_text(resolved);
  std::free(resolved);
  // A link, even one to a folder, is shown as an item of its folder.
  if (::lstat(path.c_str(), &st) != 0) return fail("stat failed: " + platform::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto r = platform::open_with_system(canonical); !r) return fail("Failed to open folder: " + r.error());
    return Answer::null();
  }
  if (auto r = platform::reveal_in_file_manager(canonical); !r) return fail("Failed to reveal file: " + r.error());
  return Answer::null();
}

// The window's new project: its folder is made only where nothing, or what a
// cut-short create left, is; a folder of the user's or another project's is
// never taken over.
Result<Answer> create_project_folder(Call& call) {
  auto path = call.arg<std::string>("path");
  auto real = in_page_scope(path);
  if (!real) return fail(real.error());
  if (auto r = projects::make_project_folder(fs::path(path).lexically_normal()); !r) return fail(r.error());
  return Answer::null();
}

// The window's delete of a project: what the project made goes, what the
// user put in its folder stays (and the folder with it: false). A folder that
// is already gone is no error, so a cut-short delete can be finished.
Result<Answer> delete_project_folder(Call& call) {
  auto path = call.arg<std::string>("path");
  auto real = in_page_scope(path);
  if (!real) return fail(real.error());
  const fs::path folder = fs::path(path).lexically_normal();
  if (projects::inspect_project_folder(folder) == projects::FolderHolds::Nothing) {
    projects::sweep_removal_leftovers(folder);
    return Answer::value(true);
  }
  auto removed = projects::remove_project_folder(folder);
  if (!removed) return fail(removed.error());
  // Past its record the project is gone, whatever is left of its folder: the
  // page lists and opens by what is on disk.
  if (!removed->left.empty())
    platform::print_line("[delete_project_folder] 项目已删除，但目录未能删除 " + path_text(folder) + ": " + removed->left);
  return Answer::value(removed->folder_gone);
}

namespace {

// Whether `text` is the page's own store file: the object the store plug-in
// writes, holding only the page's key (the project's copy), or the empty
// store. Another program's project.json (a package manifest, an array, text)
// is not the page's to remove.
bool is_page_store(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if (it.key() != "project" || !it.value().is_object()) return false;
  return true;
}

// Whether the folder `dir` keeps its files: its project.json is not the
// page's store file (in the default projects folder it may be a project's
// record, or another program's file), or it holds a project's own entries.
bool keeps_its_files(int dir) {
  platform::UniqueFd listing_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd.fd < 0 ? nullptr : ::fdopendir(listing_fd.fd);
  if (!listing) return true;  // what cannot be seen is not removed
  listing_fd.fd = -1;
  bool keep = false;
  while (dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == "project.json") {
      platform::UniqueFd file(::openat(dir, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      auto text = file.fd < 0 ? Result<std::string>(fail("")) : platform::read_own_descriptor(file.fd);
      keep = !text || !is_page_store(*text);
    } else if (name != platform::lock_file_name("project.json") &&
               !platform::is_replacement_temp(name, "project.json")) {
      struct stat st;
      const bool folder = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      keep = projects::is_project_entry(name, folder);
    }
    if (keep) break;
  }
  ::closedir(listing);
  return keep;
}

}  // namespace

// The page's copy of a project's record, <name>/project.json in the app data
// folder, goes with its lock file and its folder. Removed under that lock: a
// store write waiting for it then finds no folder to write into and fails,
// instead of writing beside a lock file no later writer opens. A folder that
// holds a project (its record, its subfolders) or a project.json that is not
// the page's keeps everything; one that holds anything else (one of the app's
// own of that name) keeps the rest. In both cases the answer is false.
Result<Answer> remove_project_store(Call& call) {
  auto name = call.arg<std::string>("name");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail("invalid store folder name: " + name);
  const auto data = platform::resolve_links(platform::resolve_app_data_dir(), true);
  if (!data) return fail("cannot resolve the application data folder");
  const fs::path folder = *data / name;
  auto failed = [&](const fs::path& p) {
    return fail("failed to remove " + path_text(p) + ": " + platform::os_error_text(errno));
  };
  platform::UniqueFd root(platform::open_no_links(*data, O_PATH | O_DIRECTORY));
  if (root.fd < 0) return errno == ENOENT ? Result<Answer>(Answer::value(true)) : failed(folder);
  platform::UniqueFd dir(::openat(root.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errno == ENOENT ? Result<Answer>(Answer::value(true)) : failed(folder);
  // A folder that keeps its files is left as found: no lock file made for
  // it, and no sweep of names beside a file that is not the page's.
  const std::string lock_name = platform::lock_file_name("project.json");
  struct stat st;
  const bool had_lock = ::fstatat(dir.fd, lock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  if (keeps_its_files(dir.fd)) return Answer::value(false);
  {
    platform::FileLock lock(folder / "project.json");
    if (!lock.held()) return fail(lock.reason());
    if (keeps_its_files(dir.fd)) {
      // it changed while the lock was taken
      if (!had_lock) ::unlinkat(dir.fd, lock_name.c_str(), 0);
      return Answer::value(false);
    }
    for (const std::string& file : {std::string("project.json"), lock_name})
      if (::unlinkat(dir.fd, file.c_str(), 0) != 0 && errno != ENOENT) return failed(folder / file);
  }
  if (::unlinkat(root.fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Answer::value(true);
  if (errno == ENOTEMPTY || errno == EEXIST) return Answer::value(false);
  return failed(folder);
}

}  // namespace quorle::app
