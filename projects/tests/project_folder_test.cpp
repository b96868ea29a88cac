// Create and delete of a project folder by what the folder holds: the user's
// files are never taken over and never removed.

#include "projects/project_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>

#include "testing/child_process.h"
#include "testing/fixtures.h"

namespace quorle::projects {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, folders ending in "/", links as "name -> target".
std::set<std::string> tree(const fs::path& root) {
  // The iterator does not descend into linked folders by default, so a link shows up as one entry
  // and what lies behind it is not listed.
  std::set<std::string> out;
  std::error_code ec;
  // A missing root gives an empty set, which lets a row without a folder compare before and after
  // like the others. symlink_status looks at the link itself, so a dangling link still counts as
  // present.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The link test has to come first: is_directory follows links, and a link to a folder would
    // otherwise be listed as "media/". Just the last part of the target is kept, as in "media ->
    // library", because the temporary path differs from run to run.
    if (it->is_symlink())
      out.insert(rel + " -> " + fs::read_symlink(it->path()).filename().string());
    else
      out.insert(rel + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// Has a string name, an id beginning with "project-" and a mediaFiles array, so is_project_record
// accepts it.
constexpr const char* kRecord = R"({"id":"project-1","name":"P","mediaFiles":[]})";

// Lays out `entries` under `folder`: "a/" a folder, "a->b" a link to `elsewhere`/b,
// project.json a project record, anything else a file holding its own name.
void lay_out(const fs::path& folder, const fs::path& elsewhere, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.ends_with("/")) {
      fs::create_directories(folder / e);
    } else if (auto arrow = e.find("->"); arrow != std::string::npos) {
      fs::create_directories((folder / e.substr(0, arrow)).parent_path());
      // For "media->library" the arrow is at 5, so the link is folder/media and its target is
      // elsewhere/library.
      fs::create_symlink(elsewhere / e.substr(arrow + 2), folder / e.substr(0, arrow));
    } else {
      fs::create_directories((folder / e).parent_path());
      // Because a file holds its own relative name, a test can later check a surviving file's
      // bytes knowing nothing but its path.
      testing::write_file(folder / e, e == "project.json" ? kRecord : e);
    }
  }
}

// The trailing slashes match how tree() writes folders.
const std::set<std::string> kMade = {"transcriptions/", "exports/", "temp/", "media/"};

TEST(ProjectFolder, CreateAndDeleteGoByWhatTheFolderHolds) {
  // Refused means an error and an unchanged tree. The other two are both successes and differ in
  // folder_gone: with KeepsTheUsers the project's own files go, but the folder stays for what is
  // left in it.
  enum Delete { Refused, Gone, KeepsTheUsers };
  const struct Case {
    const char* what;
    std::vector<std::string> entries;  // empty with `folder_made` false: no folder at all
    // Tells apart the two rows without entries: with no folder at all the delete is refused, while
    // an empty folder is deleted. A create succeeds in both.
    bool folder_made;
    bool create_ok;
    Delete del;
    std::set<std::string> after_delete;  // with KeepsTheUsers
  } cases[] = {
      {"nothing there", {}, false, true, Refused, {}},
      {"an empty folder", {}, true, true, Gone, {}},
      {"what a create cut short leaves",
       {"transcriptions/", "media/", "cli_result.json", ".project.json.lock", ".project.json.~quorle-Ab12Cd"},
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
       {"notes.txt", "Footage/", "Footage/clip.mp4", ".hidden"}},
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
    // The link target lies outside the project folder, so a delete that followed the link would
    // show up as a lost take1.mov.
    fs::create_directories(elsewhere / "library");
    testing::write_file(elsewhere / "library" / "take1.mov", "footage");
    if (c.folder_made) fs::create_directories(folder);
    lay_out(folder, elsewhere, c.entries);
    const auto before = tree(folder);

    auto created = make_project_folder(folder);
    EXPECT_EQ(created.ok(), c.create_ok) << (created.ok() ? "" : created.error());
    if (c.create_ok) {
      // Membership is tested, not equality, because files left by a create cut short may still lie
      // beside the new subfolders.
      for (const auto& sub : kMade) EXPECT_TRUE(tree(folder).count(sub)) << sub;
    } else {
      EXPECT_EQ(created.error(), "项目已存在: " + folder.string());
      EXPECT_EQ(tree(folder), before);  // nothing added to the user's folder
    }

    // Deleted as the folder was before the create.
    fs::remove_all(folder);
    // The layout is built a second time because a successful create has added subfolders. This
    // also keeps `before` valid for the delete.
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
        EXPECT_TRUE(removed->folder_gone);
        // Looks at the path itself without following it, so a link left in the folder's place
        // would count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        break;
      case KeepsTheUsers:
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_FALSE(removed->folder_gone);
        EXPECT_EQ(tree(folder), c.after_delete);
        for (const auto& kept : c.after_delete) {
          // Folders and links have no bytes of their own to read. For the rest, "Footage/clip.mp4"
          // must still hold the text "Footage/clip.mp4".
          if (!kept.ends_with("/") && kept.find(" -> ") == std::string::npos) {
            EXPECT_EQ(testing::read_file(folder / kept), kept);
          }
        }
        break;
    }
    // Holds for every row, but matters most where media is a link: the link stays and the library
    // behind it is untouched.
    EXPECT_EQ(testing::read_file(elsewhere / "library" / "take1.mov"), "footage");
  }
}

// What is not a folder of its own is never created into nor removed.
TEST(ProjectFolder, AFileOrALinkInThePlaceOfTheFolderIsRefused) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  testing::write_file(dir / "real" / "project.json", kRecord);
  // The target is a real project, so the refusal to delete must come from the link itself and not
  // from what it holds.
  fs::create_directory_symlink(dir / "real", dir / "linked");
  testing::write_file(dir / "file", "a file");
  for (const char* name : {"linked", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(make_project_folder(dir / name).error(), "项目已存在: " + (dir / name).string());
    EXPECT_EQ(remove_project_folder(dir / name).error(), "不是项目目录: " + (dir / name).string());
  }
  // No subfolders have appeared, so the refused create did not reach through the link either.
  EXPECT_EQ(tree(dir / "real"), (std::set<std::string>{"project.json"}));
  EXPECT_EQ(testing::read_file(dir / "file"), "a file");
  // A project whose record a cut-short create left unlisted is taken over when asked.
  ASSERT_TRUE(make_project_folder(dir / "real", true).ok());
  // Taking over may add what is missing, but the record already there keeps its bytes.
  EXPECT_EQ(testing::read_file(dir / "real" / "project.json"), kRecord);
}

// The rows bear out this rule: an object with a string name plus one sign of a project, which is a
// mediaFiles array, an id like "project-9" or a source_video_paths array. A known field of the
// wrong type spoils it even beside a good sign: `"mediaFiles":{}` with the id "project-1" is
// refused, and so is the id 7 with a proper mediaFiles array.
TEST(ProjectFolder, OnlyARecordThisProgramWritesMakesAProject) {
  const struct {
    const char* text;
    bool record;
  } cases[] = {
      {R"({"id":"project-1","name":"P","mediaFiles":[],"cutPoints":[]})", true},  // create-project's
      {R"({"id":"1766000000000","name":"P","mediaFiles":[]})", true},            // the window's
      {R"({"name":"P","mediaFiles":[]})", true},                                 // an early version's
      {R"({"id":"project-9","name":"P"})", true},
      {R"({"name":"P","source_video_paths":["/v.mp4"],"video_path":"/m.mp4"})", true},  // the video merge's
      {R"({"name":"my-site","version":"1.0.0"})", false},
      {R"({"name":"P","id":"abc"})", false},
      {R"({"name":"P","id":7,"mediaFiles":[]})", false},
      {R"({"name":"P","mediaFiles":{}})", false},
      {R"({"name":"P","mediaFiles":{},"id":"project-1"})", false},
      {R"({"name":"P","source_video_paths":"/v.mp4"})", false},
      {R"({"name":3,"mediaFiles":[]})", false},
      {R"({"mediaFiles":[]})", false},
      {R"([{"name":"P","mediaFiles":[]}])", false},
      {"{}", false},
      {"", false},
      {"name: P", false},
      {R"({"name":"P","mediaFiles":[])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_project_record(c.text), c.record) << c.text;
}

// The folders a user may keep where projects live, through inspect, create
// and delete: only real projects and skeletons are touched, and every file of
// any other folder is left byte for byte.
TEST(ProjectFolder, FoldersThatAreNoProjectsOfOursAreNeitherTakenNorEmptied) {
  // Its subfolders have the names a project uses, so only the content of project.json can tell
  // this folder from a project.
  const std::map<std::string, std::string> site = {{"project.json", R"({"name":"my-site","version":"1.0.0"})"},
                                                   {"media/holiday.mp4", "holiday"},
                                                   {"exports/final_cut.mov", "final cut"}};
  const struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // empty: an empty folder
    // Decides all that follows: a skeleton can be created into and deleted, a project can only be
    // deleted, and anything else is refused both ways.
    FolderHolds holds;
  } cases[] = {
      {"a web site's project.json", site, FolderHolds::Other},
      {"a project.json that is not JSON", {{"project.json", "<html>"}, {"media/holiday.mp4", "holiday"}}, FolderHolds::Other},
      {"an empty project.json", {{"project.json", ""}}, FolderHolds::Other},
      {"a real project", {{"project.json", kRecord}, {"cli_result.json", "{}"}, {"exports/a.srt", "1"}}, FolderHolds::Project},
      {"a skeleton", {{"cli_result.json", "{}"}, {".project.json.lock", ""}}, FolderHolds::Skeleton},
      {"an empty folder", {}, FolderHolds::Skeleton},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path folder = dir / "P";
    // Starts from nothing each time, so the subfolders a create has made cannot influence the
    // delete.
    const auto lay = [&] {
      fs::remove_all(folder);
      fs::create_directories(folder);
      for (const auto& [name, bytes] : c.files) {
        fs::create_directories((folder / name).parent_path());
        testing::write_file(folder / name, bytes);
      }
    };
    lay();
    const auto before = tree(folder);
    EXPECT_EQ(inspect_project_folder(folder), c.holds);

    auto created = make_project_folder(folder);
    EXPECT_EQ(created.ok(), c.holds == FolderHolds::Skeleton);
    // The comma operator finishes lay() before the delete begins.
    auto removed = (lay(), remove_project_folder(folder));
    if (c.holds == FolderHolds::Other) {
      EXPECT_EQ(created.error(), "项目已存在: " + folder.string());
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error(), "不是项目目录: " + folder.string());
      EXPECT_EQ(tree(folder), before);
      // tree() compares names alone, so a file emptied or overwritten in place would be noticed
      // only here.
      for (const auto& [name, bytes] : c.files) EXPECT_EQ(testing::read_file(folder / name), bytes) << name;
    } else {
      ASSERT_TRUE(removed.ok()) << removed.error();
      EXPECT_TRUE(removed->folder_gone);
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

// A named pipe where project.json or a lock file should be is no project and
// holds up no one.
TEST(ProjectFolder, ANamedPipeInPlaceOfTheRecordIsNoProjectAndBlocksNothing) {
  testing::TempDir dir;
  fs::create_directories(dir / "P");
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. Code that opens the record without looking at its type would hang.
  ASSERT_EQ(::mkfifo((dir / "P" / "project.json").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(inspect_project_folder(dir / "P"), FolderHolds::Other);
  EXPECT_EQ(remove_project_folder(dir / "P").error(), "不是项目目录: " + (dir / "P").string());
  // The second covers both the inspect and the delete. A steady clock keeps changes of the system
  // time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Runs `body` as the unprivileged user 65534 when we are root; its text comes back.
std::string as_unprivileged(const std::function<std::string()>& body) { return testing::run_as(65534, body); }

// A delete that cannot finish removes nothing and says why; the project stays whole.
TEST(ProjectFolder, ADeleteThatCannotFinishRemovesNothing) {
  testing::TempDir dir;
  // Root ignores permission bits, so the delete itself has to run as another user for the modes
  // below to stop it.
  const bool root = ::geteuid() == 0;
  ::chmod(dir.path().c_str(), 0755);  // the unprivileged user reaches the folders below
  const std::vector<std::string> project = {"project.json", "cli_result.json", "transcriptions/a.json",
                                            "exports/a.srt", "media/clip.wav"};
  // Giving files to another user needs root, so this does nothing otherwise. lchown changes a link
  // and not its target.
  const auto own = [&](const fs::path& p, uid_t uid) {
    if (!root) return;
    for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it)
      (void)!::lchown(it->path().c_str(), uid, uid);
    (void)!::lchown(p.c_str(), uid, uid);
  };
  // In a sticky folder an entry can be removed only by its owner, the folder's owner or root. In
  // the second row the parent belongs to 0 and the project to 65533, so user 65534 may empty the
  // project but not remove it. In the other rows a missing write bit does the same: on the parent
  // it protects P itself, on exports the file a.srt inside.
  const struct Case {
    const char* what;
    mode_t parent_mode;
    uid_t parent_owner, folder_owner;  // as root; otherwise ours
    const char* sub;                   // a subfolder made unwritable, or none
    bool needs_root;
  } cases[] = {
      {"the projects folder is read-only", 0555, 0, 65534, nullptr, false},
      {"the sticky projects folder is another user's and so is the project", 01777, 0, 65533, nullptr, true},
      {"a subfolder of the project is read-only", 0755, 65534, 65534, "exports", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) {
      std::cout << "[  SKIPPED ] " << c.what << ": needs root to own files as other users\n";
      continue;
    }
    const fs::path parent = dir / "projects", folder = parent / "P";
    fs::remove_all(parent);
    fs::create_directories(folder);
    lay_out(folder, dir.path(), project);
    own(folder, c.folder_owner);
    // Opens the other user's files to everyone, so that the sticky parent is the sole obstacle. A
    // delete that began with the contents would succeed there and fail only at the folder, with
    // the files already lost.
    if (c.folder_owner == 65533) {
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        fs::permissions(it->path(), fs::perms::all);
      fs::permissions(folder, fs::perms::all);
    }
    if (root) (void)!::chown(parent.c_str(), c.parent_owner, c.parent_owner);
    // The modes are tightened after the layout is complete, since an ordinary user could not
    // create files under them.
    if (c.sub) ::chmod((folder / c.sub).c_str(), 0555);
    ::chmod(parent.c_str(), c.parent_mode);
    const auto before = tree(folder);
    // A delete that wrongly succeeds returns "removed", which fails the prefix check below.
    const std::string error = as_unprivileged([&] {
      auto r = remove_project_folder(folder);
      return r.ok() ? std::string("removed") : r.error();
    });
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("无法删除 ", 0), 0u) << error;
    EXPECT_NE(error.find("未删除任何文件"), std::string::npos) << error;
    ::chmod(parent.c_str(), 0755);
    // Write access comes back so that an ordinary user can clear the folder for the next row and
    // at the end.
    if (c.sub) ::chmod((folder / c.sub).c_str(), 0755);
    EXPECT_EQ(tree(folder), before);
    EXPECT_EQ(inspect_project_folder(folder), FolderHolds::Project);
  }
}

// A create that fails part way takes back what it made, and only that.
TEST(ProjectFolder, ACreateThatFailsTakesBackWhatItMade) {
  testing::TempDir dir;
  {
    // A full disk: a file system with room for the folder and two subfolders.
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    // The root of the file system takes one of the 4 inodes, P and two subfolders take the other
    // three, and the third subfolder fails. Mounting needs privileges, so without them this part
    // is skipped.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "nr_inodes=4,size=64k") != 0) {
      std::cout << "[  SKIPPED ] the full-disk create: cannot mount a tmpfs (" << std::strerror(errno) << ")\n";
    } else {
      auto made = make_project_folder(disk / "P");
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().rfind("创建子目录失败 ", 0), 0u) << made.error();
      // Both the subfolders already made and P itself have been taken back.
      EXPECT_FALSE(fs::exists(disk / "P"));
      ::umount2(disk.c_str(), MNT_DETACH);
    }
  }
  {
    auto made = make_project_folder(dir / "B" / "deep");
    ASSERT_TRUE(made.ok()) << made.error();
    // Records that the folder was new, which is what allows unmake_project_folder to remove it
    // again.
    EXPECT_TRUE(made->folder);
    EXPECT_EQ(made->subfolders.size(), kProjectSubfolders.size());
    testing::write_file(dir / "B" / "deep" / "project.json", kRecord);
    testing::write_file(dir / "B" / "deep" / ".project.json.lock", "");
    // The list names the file written after the create. The lock file is not in it, yet it must go
    // too, or the folder could not be removed.
    unmake_project_folder(dir / "B" / "deep", *made, {"project.json"});
    EXPECT_FALSE(fs::exists(dir / "B" / "deep"));
  }
  {
    // What was there before the create (a skeleton's cli_result.json, a subfolder) stays.
    const fs::path folder = dir / "C";
    fs::create_directories(folder / "media");
    testing::write_file(folder / "cli_result.json", "{}");
    auto made = make_project_folder(folder);
    ASSERT_TRUE(made.ok()) << made.error();
    // The folder was there before, so undoing the create must leave it in place.
    EXPECT_FALSE(made->folder);
    testing::write_file(folder / "project.json", kRecord);
    unmake_project_folder(folder, *made, {"project.json"});
    // The record and the three subfolders the create added are gone; media/ existed beforehand and
    // stays although it is empty and has a project subfolder's name.
    EXPECT_EQ(tree(folder), (std::set<std::string>{"media/", "cli_result.json"}));
  }
}

}  // namespace
}  // namespace quorle::projects
