#pragma once
// What a project folder holds, and the one rule both programs follow when
// they create or delete one. A project's folder holds its project.json. A
// create or delete cut short leaves the skeleton: the four subfolders empty,
// cli_result.json, the lock and temporary files of the two files. Anything
// else in a folder is the user's: a create never takes such a folder over,
// and a delete never removes what the project did not make.

#include <array>
#include <filesystem>
#include <string_view>

#include "records/result.h"

namespace quorle::projects {

// The subfolders every project has, in the order they are made.
inline constexpr std::array<std::string_view, 4> kProjectSubfolders = {"transcriptions", "exports", "temp", "media"};

enum class FolderHolds {
  Nothing,   // no such folder
  Skeleton,  // what a create or delete cut short leaves
  Project,   // a folder with its project.json (a plain file)
  Other,     // a file, a link, or a folder of anything else
};

// What `folder` is, by its entries; links are not followed.
FolderHolds inspect_project_folder(const std::filesystem::path& folder);

// Whether `name` (an entry of a project folder) is something the project made:
// a subfolder (`is_folder`) of kProjectSubfolders, or project.json,
// cli_result.json and their lock and temporary files.
bool is_project_entry(std::string_view name, bool is_folder);

// Makes a new project's folder with its subfolders where there is nothing, or
// only a skeleton, or, with `adopt_project`, a project whose record the
// caller keeps (one a cut-short create left unlisted); anything else is
// refused with "项目已存在: <folder>". Texts of the other failures:
// "创建项目目录失败: ..." and "创建子目录失败 <sub>: ...".
Result<void> make_project_folder(const std::filesystem::path& folder, bool adopt_project = false);

// Removes the project at `folder`: only a folder that holds its project.json,
// or a skeleton, is one ("不是项目目录: <folder>" otherwise, also for a link).
// Everything the project made goes, project.json last, so a removal cut short
// leaves a folder that can be removed again; what the user put there stays,
// and then the folder stays too. True when the folder itself is gone.
Result<bool> remove_project_folder(const std::filesystem::path& folder);

}  // namespace quorle::projects
