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
#include <string_view>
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

// Where a file written at the absolute `path` lands. A link is followed only
// when it is ours, or, on the way, one of the folder's owner's in a folder
// no one else may write: in a folder another user may write to (0777, a
// group's 2775, /tmp) a link anyone else put under the written name stays as
// named, so the write replaces the link and never goes through it. Nothing
// as for `resolve_links`, and for another user's link on the way.
std::optional<std::filesystem::path> resolve_written_path(const std::filesystem::path& path);

// Why a written or appended file was left alone: it is not the user's own
// regular file (another user's, a link, a pipe, a device).
inline constexpr std::string_view kNotOwnFile = "此处不是你自己的普通文件（另一用户的文件、链接或管道），未改动";
// The same about `path`.
std::string not_own_file_text(const std::filesystem::path& path);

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

// Replaces the file with `bytes` through a staged file in its folder and one
// commit, keeping the replaced file's permissions (a new file gets 0666 less
// the umask). With `append` the staged file holds the earlier bytes and then
// `bytes`, so a cut-off append leaves the earlier file whole; only the user's
// own regular file is continued (opened without following a link and without
// waiting on a pipe), the file made when missing.
Result<void> write_file_no_links(const std::filesystem::path& real, const std::string& bytes, bool append);

// Removes the file or empty folder (a link is removed itself); with
// `recursive` a folder goes with everything in it, entered without following
// links, and a missing path is no error. The errno, 0 on success.
int remove_no_links(const std::filesystem::path& real, bool recursive);

// Removes `name` in the folder open as `dir` and everything below it, entering
// each folder by descriptor without following a link (a link is removed
// itself, its target stays). ENOENT counts as done; otherwise the errno, 0 on
// success.
int remove_tree_at(int dir, const std::string& name);

}  // namespace quorle::platform
