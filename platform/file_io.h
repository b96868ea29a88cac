#pragma once
// Whole-file reads and replacements. A replacement writes the staged file
// of a Stager beside the target, syncs it and commits it, so readers see the
// old or the new file, never a part of one.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/stager.h"
#include "records/result.h"

namespace quorle::platform {

// A file descriptor closed when it goes out of scope.
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
};

// The process's file mode mask, read from /proc without setting it: umask()
// changes it for every thread, and a file another thread made in between would
// get the wrong mode. 022 where it cannot be read.
mode_t process_umask();

// The file's bytes; failures carry the system's text ("... (os error N)").
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The rest of what the open file `fd` holds, as read_whole_file.
Result<std::string> read_descriptor(int fd);

// The bytes of one of the programs' own files (settings, hot words, project
// records): only a regular file of this user is read, through no link but
// this user's own, and opening never waits (a named pipe put in its place is
// refused at once, not read). Another user's file or link is refused with
// its path; so is a file larger than `limit` bytes.
inline constexpr std::size_t kOwnFileLimit = std::size_t(256) << 20;
Result<std::string> read_own_file(const std::filesystem::path& path, std::size_t limit = kOwnFileLimit);
// The bytes of a regular file, whoever owns it, as read_own_file reads them
// otherwise (opening never waits, `limit` holds): for a look at what a
// folder holds, not for a file the programs rewrite.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit = kOwnFileLimit);
// The same for a descriptor opened with O_NONBLOCK.
Result<std::string> read_own_descriptor(int fd, std::size_t limit = kOwnFileLimit);

Result<void> replace_file(const std::filesystem::path& path, const std::string& bytes, FileMode mode);

// A replacement in two steps, for files that must change together: stage
// each of them, and commit them only once all are staged. A staged file that
// is not committed is removed.
class StagedFile {
 public:
  static Result<StagedFile> stage(const std::filesystem::path& path, const std::string& bytes, FileMode mode);
  Result<void> commit() { return stager_.commit(mode_); }

 private:
  StagedFile(Stager stager, FileMode mode) : stager_(std::move(stager)), mode_(mode) {}
  Stager stager_;
  FileMode mode_;
};

// Writes all of `bytes` to `fd`.
Result<void> write_all(int fd, const std::string& bytes);
// The same, then syncs them.
Result<void> write_and_sync(int fd, const std::string& bytes);

}  // namespace quorle::platform
