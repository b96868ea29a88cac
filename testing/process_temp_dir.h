#pragma once
// A scratch folder a whole test program shares. Header-only, so the sanitizer
// builds that compile testing sources one by one need nothing more.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorle::testing {

namespace detail {

// Removes its folder at exit, but only in the process that made it: a forked
// child that exits normally must not take its parent's fixtures with it.
struct ProcessDir {
  std::filesystem::path path;
  pid_t owner;
  ~ProcessDir() {
    if (getpid() != owner) return;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace detail

// The folder PREFIX-<pid> under the system temp folder, made on first use and
// removed with everything in it when this process ends normally. Each test runs
// as its own process, so a folder left behind by each would fill the disk over
// a few runs.
inline const std::filesystem::path& process_temp_dir(const std::string& prefix) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<detail::ProcessDir>> dirs;
  std::lock_guard lock(mutex);
  auto& dir = dirs[prefix];
  if (!dir) {
    dir = std::make_unique<detail::ProcessDir>(detail::ProcessDir{
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid())), getpid()});
  }
  std::filesystem::create_directories(dir->path);
  return dir->path;
}

}  // namespace quorle::testing
