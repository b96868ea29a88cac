// Create and delete of a project folder by what the folder holds: the user's
// files are never taken over and never removed.

#include "projects/project_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace quorle::projects {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, folders ending in "/", links as "name -> target".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out.insert(rel + " -> " + fs::read_symlink(it->path()).filename().string());
    else
      out.insert(rel + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// Lays out `entries` under `folder`: "a/" a folder, "a->b" a link to `elsewhere`/b,
// anything else a file holding its own name.
void lay_out(const fs::path& folder, const fs::path& elsewhere, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.ends_with("/")) {
      fs::create_directories(folder / e);
    } else if (auto arrow = e.find("->"); arrow != std::string::npos) {
      fs::create_directories((folder / e.substr(0, arrow)).parent_path());
      fs::create_symlink(elsewhere / e.substr(arrow + 2), folder / e.substr(0, arrow));
    } else {
      fs::create_directories((folder / e).parent_path());
      testing::write_file(folder / e, e);
    }
  }
}

const std::set<std::string> kMade = {"transcriptions/", "exports/", "temp/", "media/"};

TEST(ProjectFolder, CreateAndDeleteGoByWhatTheFolderHolds) {
  enum Delete { Refused, Gone, KeepsTheUsers };
  const struct Case {
    const char* what;
    std::vector<std::string> entries;  // empty with `folder_made` false: no folder at all
    bool folder_made;
    bool create_ok;
    Delete del;
    std::set<std::string> after_delete;  // with KeepsTheUsers
  } cases[] = {
      {"nothing there", {}, false, true, Refused, {}},
      {"an empty folder", {}, true, true, Gone, {}},
      {"what a create cut short leaves",
       {"transcriptions/", "media/", "cli_result.json", ".project.json.lock", ".project.json.Ab12Cd"},
       true,
       true,
       Gone,
       {}},
      {"the user's own folder (~/Documents/Work)", {"notes.txt", "Footage/clip.mp4"}, true, false, Refused, {}},
      {"the user's file among empty subfolders", {"notes.txt", "exports/", "media/"}, true, false, Refused, {}},
      {"a subfolder with files but no project.json", {"exports/a.srt"}, true, false, Refused, {}},
      {"a whole project",
       {"project.json", "cli_result.json", ".project.json.lock", "transcriptions/a.json", "exports/a.srt",
        "media/clip.wav", "temp/"},
       true,
       false,
       Gone,
       {}},
      {"a project that holds the user's files",
       {"project.json", "cli_result.json", ".project.json.lock", ".cli_result.json.lock", "exports/a.srt",
        "media/clip.wav", "notes.txt", "Footage/clip.mp4", ".hidden"},
       true,
       false,
       KeepsTheUsers,
       {"notes.txt", "Footage/", "Footage/clip.mp4", ".hidden", ".project.json.lock", ".cli_result.json.lock"}},
      {"a project whose media folder is a link to the user's",
       {"project.json", "exports/", "media->library"},
       true,
       false,
       KeepsTheUsers,
       {"media -> library"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path folder = dir / "P", elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere / "library");
    testing::write_file(elsewhere / "library" / "take1.mov", "footage");
    if (c.folder_made) fs::create_directories(folder);
    lay_out(folder, elsewhere, c.entries);
    const auto before = tree(folder);

    auto created = make_project_folder(folder);
    EXPECT_EQ(created.ok(), c.create_ok) << (created.ok() ? "" : created.error());
    if (c.create_ok) {
      for (const auto& sub : kMade) EXPECT_TRUE(tree(folder).count(sub)) << sub;
    } else {
      EXPECT_EQ(created.error(), "项目已存在: " + folder.string());
      EXPECT_EQ(tree(folder), before);  // nothing added to the user's folder
    }

    // Deleted as the folder was before the create.
    fs::remove_all(folder);
    if (c.folder_made) fs::create_directories(folder);
    lay_out(folder, elsewhere, c.entries);
    auto removed = remove_project_folder(folder);
    switch (c.del) {
      case Refused:
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error(), "不是项目目录: " + folder.string());
        EXPECT_EQ(tree(folder), before);
        break;
      case Gone:
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_TRUE(*removed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        break;
      case KeepsTheUsers:
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_FALSE(*removed);
        EXPECT_EQ(tree(folder), c.after_delete);
        for (const auto& kept : c.after_delete) {
          if (!kept.ends_with("/") && kept.find(" -> ") == std::string::npos && !kept.ends_with(".lock")) {
            EXPECT_EQ(testing::read_file(folder / kept), kept);
          }
        }
        break;
    }
    EXPECT_EQ(testing::read_file(elsewhere / "library" / "take1.mov"), "footage");
  }
}

// What is not a folder of its own is never created into nor removed.
TEST(ProjectFolder, AFileOrALinkInThePlaceOfTheFolderIsRefused) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  testing::write_file(dir / "real" / "project.json", "{}");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  testing::write_file(dir / "file", "a file");
  for (const char* name : {"linked", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(make_project_folder(dir / name).error(), "项目已存在: " + (dir / name).string());
    EXPECT_EQ(remove_project_folder(dir / name).error(), "不是项目目录: " + (dir / name).string());
  }
  EXPECT_EQ(tree(dir / "real"), (std::set<std::string>{"project.json"}));
  EXPECT_EQ(testing::read_file(dir / "file"), "a file");
  // A project whose record a cut-short create left unlisted is taken over when asked.
  ASSERT_TRUE(make_project_folder(dir / "real", true).ok());
  EXPECT_EQ(testing::read_file(dir / "real" / "project.json"), "{}");
}

}  // namespace
}  // namespace quorle::projects
