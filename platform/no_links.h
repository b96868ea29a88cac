#pragma once
// Files reached without following links. A check on a path's text and a later
// open of the same text are two lookups: a link swapped in between leads the
// open somewhere the check never saw. These helpers resolve a path once and
// then open what was resolved, entering every folder on the way by descriptor
// and refusing a link anywhere, so what is opened is what was checked.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::platform {

// Opens the absolute, normalised `path` with `flags` (O_CLOEXEC and
// O_NOFOLLOW are added) and `mode`, following no link: every folder on the way
// is entered by descriptor and a link among them fails with ENOTDIR, a link as
// the last part with ELOOP (also with O_PATH, which would open the link
// itself). "/" opens the root. -1 with errno set on failure.
int open_no_links(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Where the absolute `path` really leads: every link on it replaced by what
// it names (also a link to nothing yet: a file made through it would be made
// there), parts that do not exist kept as named. With `follow_last` false a
// link as the last part stays, as the file itself (what a removal or a rename
// acts on); a trailing "/" follows it. Nothing when the path is not absolute
// or holds a loop of links, or when a link on it lies in a sticky folder that
// anyone may write and belongs to another user (as fs.protected_symlinks).
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path, bool follow_last);

// The path the kernel has for what `fd` has open; nothing without /proc or
// when the file has been removed.
std::optional<std::filesystem::path> descriptor_path(int fd);

// A folder opened by `open_no_links` and what lies below it that is still to
// be reached: `rest` holds the names from the deepest existing folder of a
// path down to its last part.
struct FolderAndRest {
  int dir = -1;  // owned by the caller
  std::vector<std::string> rest;
};

// The deepest existing folder of `path` (absolute, normalised, resolved),
// opened O_PATH without following links, with the names below it. `rest` is
// empty when `path` itself is an existing folder. -1 in `dir`, errno set, on
// failure.
FolderAndRest open_deepest_folder(const std::filesystem::path& path);

}  // namespace quorle::platform

namespace quorle::platform {

// File operations on a resolved path (see `resolve_links`) that follow no
// link, with the system's text ("... (os error N)") on failure.

// The whole file.
Result<std::string> read_file_no_links(const std::filesystem::path& real);

// Replaces the file with `bytes` through a temporary file in its folder and a
// rename, keeping the replaced file's permissions (a new file gets 0666 less
// the umask); with `append` the bytes are added to the file's end instead,
// the file created when missing.
Result<void> write_file_no_links(const std::filesystem::path& real, const std::string& bytes, bool append);

// Removes the file or empty folder (a link is removed itself); with
// `recursive` a folder goes with everything in it, entered without following
// links, and a missing path is no error. The errno, 0 on success.
int remove_no_links(const std::filesystem::path& real, bool recursive);

}  // namespace quorle::platform
