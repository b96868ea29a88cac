#pragma once
// What a project folder holds, and the one rule both programs follow when
// they create or delete one. A project's folder holds its project.json. A
// create or delete cut short leaves the skeleton: the four subfolders empty,
// cli_result.json, the lock and temporary files of the two files. Anything
// else in a folder is the user's: a create never takes such a folder over,
// and a delete never removes what the project did not make.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::projects {

// The subfolders every project has, in the order they are made.
inline constexpr std::array<std::string_view, 4> kProjectSubfolders = {"transcriptions", "exports", "temp", "media"};

// Whether `text` is a project record this program writes (the window, quorle-cli's
// create-project and the video merge, earlier versions included): a JSON
// object whose `name` is a string, whose `id`, when present, is a string and
// whose `mediaFiles`, when present, is an array, and that has at least one of
// an array `mediaFiles`, an `id` starting "project-", or an array
// `source_video_paths`. A web site's {"name":..,"version":..} is not one.
bool is_project_record(std::string_view text);
// The same for a parsed document.
bool is_project_document(const json::Json& doc);

enum class FolderHolds {
  Nothing,   // no such folder
  Skeleton,  // what a create or delete cut short leaves
  Project,   // a folder with its project.json (a plain file holding a project record)
  Other,     // a file, a link, or a folder of anything else (another program's project.json too)
};

// What `folder` is, by its entries; links are not followed, and project.json
// is read only as a regular file of bounded size, never waiting on its open.
FolderHolds inspect_project_folder(const std::filesystem::path& folder);

// Whether `name` (an entry of a project folder) is something the project made:
// a subfolder (`is_folder`) of kProjectSubfolders, or project.json,
// cli_result.json and their lock and temporary files.
bool is_project_entry(std::string_view name, bool is_folder);

// What make_project_folder made, so that a create failing later can take
// back what it made and nothing else.
struct MadeFolder {
  bool folder = false;                  // the project folder itself
  std::vector<std::string> subfolders;  // of kProjectSubfolders
};

// Makes a new project's folder with its subfolders where there is nothing, or
// only a skeleton, or, with `adopt_project`, a project whose record the
// caller keeps (one a cut-short create left unlisted); anything else is
// refused with "项目已存在: <folder>". Texts of the other failures:
// "创建项目目录失败: ..." and "创建子目录失败 <sub>: ..."; what it made before
// such a failure is removed again.
Result<MadeFolder> make_project_folder(const std::filesystem::path& folder, bool adopt_project = false);

// Takes back a create that failed after make_project_folder: the files of
// `files` (names in the folder) that the create wrote, then what `made` says
// was made, each folder only while empty; with the folder made, the lock and
// temporary files of the project's two files go too.
void unmake_project_folder(const std::filesystem::path& folder, const MadeFolder& made,
                           const std::vector<std::string>& files);

// Removes what a delete of `folder` cut off in its very last steps left
// beside it: a hidden folder of that delete's own name holding only lock
// files. Create and delete do this themselves.
void sweep_removal_leftovers(const std::filesystem::path& folder);

// What a delete did.
struct Removal {
  bool folder_gone = false;
  std::vector<std::string> removed;  // entries the project made, folders ending in "/", in byte order
  std::vector<std::string> kept;     // the user's entries, left with the folder, in byte order
  std::string left;                  // set when the project is gone but its folder could not go: why
};

// Removes the project at `folder`: only a folder that holds its project.json,
// or a skeleton, is one ("不是项目目录: <folder>" otherwise, also for a link).
// Before anything goes, every entry to be removed is checked to be removable
// (a folder that lets us remove its entries, no sticky bit in the way, no
// read-only file system): otherwise nothing is removed and the failure says
// which ("无法删除 <path>，未删除任何文件: ..."). Everything the project made
// goes, under the locks of project.json and cli_result.json, project.json
// after the rest, so a removal cut short leaves a project that can be removed
// again; what the user put there stays, and then the folder stays too. The
// lock files go last, under their locks. A failure part way
// ("删除项目目录失败: ...") leaves project.json in place.
Result<Removal> remove_project_folder(const std::filesystem::path& folder);

}  // namespace quorle::projects
