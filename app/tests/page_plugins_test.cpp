// The page's file, path and store plug-ins under the program's own file scope.

#include "app/page_plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/context.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;

class PagePlugins : public ::testing::Test {
 protected:
  // The scope admits the whole temporary folder: the tests' home must not lie in it.
  PagePlugins()
      : home_("HOME", dir_.path().string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        tmp_("TMPDIR", (dir_ / "tmp").string()) {
    scope_ = &grants_.global_scopes.at("fs");
  }

  Result<Json> call(const std::string& key, Json args) {
    const platform::acl::Scope* scopes[] = {scope_};
    return call_file_plugin(key, args, scopes);
  }
  std::string error_of(const std::string& key, Json args) {
    auto r = call(key, std::move(args));
    return r.ok() ? "(no error)" : r.error();
  }
  fs::path app_data() const { return dir_ / "data" / "com.quorle"; }

  TempDir dir_;
  ScopedEnv home_, data_, tmp_;
  platform::acl::Grants grants_ = resolved_grants();
  const platform::acl::Scope* scope_ = nullptr;
};

TEST_F(PagePlugins, RelativePathsLiveInTheAppDataFolder) {
  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", "p/transcriptions"}, {"recursive", true}}).ok());
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", "p/transcriptions/a.srt"}, {"data", "1\n"}}).ok());
  ASSERT_TRUE(
      call("plugin:fs|write_text_file", {{"path", "p/transcriptions/a.srt"}, {"data", "2\n"}, {"append", true}}).ok());
  EXPECT_EQ(read_file(app_data() / "p/transcriptions/a.srt"), "1\n2\n");
  EXPECT_EQ(*call("plugin:fs|read_text_file", {{"path", (app_data() / "p/transcriptions/a.srt").string()}}), "1\n2\n");
  EXPECT_EQ(*call("plugin:fs|read_file", {{"path", "p/transcriptions/a.srt"}}), Json::array({'1', '\n', '2', '\n'}));

  auto listing = call("plugin:fs|read_dir", {{"path", "p"}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(*listing, Json::parse(R"([{"isDirectory":true,"isFile":false,"name":"transcriptions"}])"));
  auto info = call("plugin:fs|stat", {{"path", "p/transcriptions/a.srt"}});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["size"], 4);
  EXPECT_TRUE((*info)["isFile"].get<bool>());

  ASSERT_TRUE(call("plugin:fs|rename", {{"oldPath", "p"}, {"newPath", "q"}}).ok());
  EXPECT_EQ(*call("plugin:fs|exists", {{"path", "q/transcriptions/a.srt"}}), true);
  ASSERT_TRUE(call("plugin:fs|remove", {{"path", "q"}, {"recursive", true}}).ok());
  EXPECT_EQ(*call("plugin:fs|exists", {{"path", "q"}}), false);
  EXPECT_NE(error_of("plugin:fs|remove", {{"path", "q"}}), "(no error)");
}

TEST_F(PagePlugins, WriteFileTakesBytesOrBase64) {
  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", app_data().string()}, {"recursive", true}}).ok());
  auto bytes = call("plugin:fs|write_file", {{"path", "b.bin"}, {"data", Json::array({0u, 255u})}});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // Base64 text, as downloaded chunks come: "AAEC" is 00 01 02.
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", "b.bin"}, {"data", "AAEC"}, {"append", true}}).ok());
  EXPECT_EQ(read_file(app_data() / "b.bin"), std::string("\0\xff\0\x01\x02", 5));
  EXPECT_EQ(error_of("plugin:fs|write_file", {{"path", "b.bin"}, {"data", "A*=="}}),
            "invalid args `data`: expected bytes");
  EXPECT_EQ(read_file(app_data() / "b.bin").size(), 5u);
}

TEST_F(PagePlugins, PathsOutsideTheScopeAreRefused) {
  fs::path docs = dir_ / "Documents";
  fs::create_directories(docs / "quorle");
  write_file(dir_ / ".bashrc", "keep");
  struct Case {
    const char* key;
    Json args;
  };
  const Case cases[] = {
      {"plugin:fs|read_text_file", {{"path", "/etc/hostname"}}},
      {"plugin:fs|read_text_file", {{"path", (dir_ / ".bashrc").string()}}},
      {"plugin:fs|remove", {{"path", (docs / "quorle" / ".." / ".." / ".bashrc").string()}}},
      {"plugin:fs|write_text_file", {{"path", "../../.bashrc"}, {"data", "x"}}},
      {"plugin:fs|rename", {{"oldPath", (docs / "quorle").string()}, {"newPath", (dir_ / "moved").string()}}},
      {"plugin:fs|remove", {{"path", dir_.path().string()}, {"recursive", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(c.key, c.args).rfind("forbidden path: ", 0), 0u) << error_of(c.key, c.args);
  }
  EXPECT_EQ(read_file(dir_ / ".bashrc"), "keep");
  EXPECT_TRUE(fs::is_directory(docs / "quorle"));
  // Documents itself and what it holds are in scope.
  EXPECT_TRUE(call("plugin:fs|exists", {{"path", (docs / "quorle").string()}}).ok());
}

// A link or a linked folder inside an allowed folder (the temporary folder,
// which anyone may write) leads out of every scope: the page reaches nothing
// there, and what lies there stays as it was.
TEST_F(PagePlugins, LinksOutOfTheScopeAreRefusedLikeTheFileThemselves) {
  const fs::path tmp = dir_ / "tmp", secret = dir_ / "secret";
  fs::create_directories(tmp);
  fs::create_directories(secret);
  write_file(secret / "s.txt", "keep");
  write_file(tmp / "mine.txt", "mine");
  fs::create_symlink(secret / "s.txt", tmp / "link.txt");
  fs::create_symlink(secret, tmp / "linked");
  fs::create_symlink(secret / "gone.txt", tmp / "dangling.txt");
  auto at = [](const fs::path& p) { return p.string(); };
  struct Case {
    const char* key;
    Json args;
    std::string named;  // the path the refusal names
  };
  const Case cases[] = {
      {"plugin:fs|read_text_file", {{"path", at(tmp / "link.txt")}}, at(tmp / "link.txt")},
      {"plugin:fs|read_file", {{"path", at(tmp / "linked/s.txt")}}, at(tmp / "linked/s.txt")},
      {"plugin:fs|read_dir", {{"path", at(tmp / "linked")}}, at(tmp / "linked")},
      {"plugin:fs|stat", {{"path", at(tmp / "linked/s.txt")}}, at(tmp / "linked/s.txt")},
      {"plugin:fs|exists", {{"path", at(tmp / "linked/s.txt")}}, at(tmp / "linked/s.txt")},
      {"plugin:fs|write_text_file", {{"path", at(tmp / "link.txt")}, {"data", "x"}}, at(tmp / "link.txt")},
      {"plugin:fs|write_file",
       {{"path", at(tmp / "linked/s.txt")}, {"data", "eA=="}, {"append", true}},
       at(tmp / "linked/s.txt")},
      {"plugin:fs|write_text_file", {{"path", at(tmp / "linked/new.txt")}, {"data", "x"}}, at(tmp / "linked/new.txt")},
      {"plugin:fs|write_text_file", {{"path", at(tmp / "dangling.txt")}, {"data", "x"}}, at(tmp / "dangling.txt")},
      {"plugin:fs|mkdir",
       {{"path", at(tmp / "linked/sub/deeper")}, {"recursive", true}},
       at(tmp / "linked/sub/deeper")},
      {"plugin:fs|remove", {{"path", at(tmp / "linked/s.txt")}}, at(tmp / "linked/s.txt")},
      {"plugin:fs|remove", {{"path", at(tmp / "linked/")}, {"recursive", true}}, at(tmp / "linked/")},
      {"plugin:fs|rename",
       {{"oldPath", at(tmp / "linked/s.txt")}, {"newPath", at(tmp / "took.txt")}},
       at(tmp / "linked/s.txt")},
      {"plugin:fs|rename",
       {{"oldPath", at(tmp / "mine.txt")}, {"newPath", at(tmp / "linked/s.txt")}},
       at(tmp / "linked/s.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(c.key, c.args), "forbidden path: " + c.named);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(secret)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"s.txt"});
  EXPECT_EQ(read_file(secret / "s.txt"), "keep");
  EXPECT_EQ(read_file(tmp / "mine.txt"), "mine");

  // A link is the page's own to remove: the link goes, what it named stays.
  ASSERT_TRUE(call("plugin:fs|remove", {{"path", at(tmp / "linked")}, {"recursive", true}}).ok());
  ASSERT_TRUE(call("plugin:fs|remove", {{"path", at(tmp / "link.txt")}}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "linked")));
  EXPECT_EQ(read_file(secret / "s.txt"), "keep");
}

// Another user's link in a folder anyone may write (as /tmp, mode 1777)
// leads nowhere for a read, as the kernel's protected_symlinks would have it;
// a link of our own there, or of the folder's owner, or another user's in a
// folder only its owner writes, is followed. A write follows only our own
// link, in any folder: an export to /tmp/out.srt or a shared folder's
// out.srt that user B made a link to A's document replaces the link and
// leaves the document as it was.
TEST_F(PagePlugins, AnotherUsersLinkIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user (lchown) needs root";
  constexpr uid_t kOther = 65534;  // nobody: a second user without useradd
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner, link_owner;
    bool read_refused;
  } cases[] = {
      {"another user's link in 1777", 01777, 0, kOther, true},
      {"our own link in 1777", 01777, 0, 0, false},
      {"the folder owner's link in 1777", 01777, kOther, kOther, false},
      {"another user's link, folder not sticky", 0777, 0, kOther, false},
      {"another user's link, sticky but not world-writable", 01775, 0, kOther, false},
  };
  const fs::path doc = dir_ / "Documents" / "t.docx";
  fs::create_directories(doc.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shared = dir_ / "tmp" / "shared";
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    write_file(doc, "the user's document");
    fs::create_symlink(doc, shared / "out.srt");
    ASSERT_EQ(::lchown((shared / "out.srt").c_str(), c.link_owner, c.link_owner), 0);
    const std::string named = (shared / "out.srt").string();
    if (c.read_refused) {
      EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", named}}), "forbidden path: " + named);
    } else {
      EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", named}}), "(no error)");
    }
    EXPECT_EQ(error_of("plugin:fs|write_text_file", {{"path", named}, {"data", "1\n"}}), "(no error)");
    if (c.link_owner == ::geteuid()) {
      EXPECT_EQ(read_file(doc), "1\n");
      EXPECT_TRUE(fs::is_symlink(shared / "out.srt"));
    } else {
      EXPECT_EQ(read_file(doc), "the user's document");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / "out.srt")));
      EXPECT_EQ(read_file(shared / "out.srt"), "1\n");
    }
  }
}

TEST_F(PagePlugins, LinksThatStayInsideTheScopeStillWork) {
  const fs::path tmp = dir_ / "tmp", docs = dir_ / "Documents" / "quorle";
  fs::create_directories(tmp);
  fs::create_directories(docs);
  write_file(docs / "a.srt", "1\n");
  fs::create_symlink(docs / "a.srt", tmp / "a.srt");
  fs::create_symlink(docs, tmp / "docs");
  auto at = [](const fs::path& p) { return p.string(); };

  EXPECT_EQ(*call("plugin:fs|read_text_file", {{"path", at(tmp / "a.srt")}}), "1\n");
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", at(tmp / "a.srt")}, {"data", "2\n"}}).ok());
  EXPECT_EQ(read_file(docs / "a.srt"), "2\n");  // written where the link leads, the link kept
  EXPECT_TRUE(fs::is_symlink(tmp / "a.srt"));
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", at(tmp / "docs/b.srt")}, {"data", "b"}}).ok());
  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", at(tmp / "docs/x/y")}, {"recursive", true}}).ok());
  EXPECT_TRUE(fs::is_directory(docs / "x" / "y"));
  EXPECT_EQ(*call("plugin:fs|exists", {{"path", at(tmp / "docs/b.srt")}}), true);
  EXPECT_EQ((*call("plugin:fs|stat", {{"path", at(tmp / "docs/b.srt")}}))["size"], 1);
  ASSERT_TRUE(call("plugin:fs|rename", {{"oldPath", at(tmp / "docs/b.srt")}, {"newPath", at(tmp / "c.srt")}}).ok());
  EXPECT_EQ(read_file(tmp / "c.srt"), "b");
  ASSERT_TRUE(call("plugin:fs|remove", {{"path", at(tmp / "docs/a.srt")}}).ok());
  ASSERT_TRUE(call("plugin:fs|remove", {{"path", at(tmp / "docs/x")}, {"recursive", true}}).ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(docs)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size();
  EXPECT_EQ(error_of("plugin:fs|remove", {{"path", at(tmp / "docs/a.srt")}}),
            "failed to remove " + at(tmp / "docs/a.srt") + ": no such file or directory");
}

// The user's documents and downloads folders kept on another disk, linked
// from home: their files are still the page's.
TEST_F(PagePlugins, AScopeFolderThatIsItselfALinkStillAdmitsItsFiles) {
  const fs::path disk = dir_ / "disk" / "docs";
  fs::create_directories(disk);
  fs::create_symlink(disk, dir_ / "Documents");
  fs::create_directories(dir_ / "disk" / "downloads");
  fs::create_symlink(dir_ / "disk" / "downloads", dir_ / "Downloads");
  ASSERT_TRUE(
      call("plugin:fs|write_text_file", {{"path", (dir_ / "Downloads" / "d.txt").string()}, {"data", "d"}}).ok());
  EXPECT_EQ(read_file(dir_ / "disk" / "downloads" / "d.txt"), "d");
  const std::string file = (dir_ / "Documents" / "quorle" / "a.srt").string();
  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", (dir_ / "Documents" / "quorle").string()}}).ok());
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", file}, {"data", "1\n"}}).ok());
  EXPECT_EQ(*call("plugin:fs|read_text_file", {{"path", file}}), "1\n");
  EXPECT_EQ(read_file(disk / "quorle" / "a.srt"), "1\n");
  // Named by where it lies, the file is outside the scope's names.
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", (disk / "quorle" / "a.srt").string()}}),
            "forbidden path: " + (disk / "quorle" / "a.srt").string());
}

TEST_F(PagePlugins, StoreWritesEachChangePrivatelyInsideTheAppDataFolder) {
  Json at = {{"path", "proj/project.json"}};
  auto with = [&](Json extra) {
    Json a = at;
    a.update(extra);
    return a;
  };
  EXPECT_EQ(*call("plugin:store|get", with({{"key", "project"}})), Json());
  ASSERT_TRUE(call("plugin:store|set", with({{"key", "project"}, {"value", {{"name", "p"}}}})).ok());
  ASSERT_TRUE(call("plugin:store|set", with({{"key", "b"}, {"value", 2}})).ok());
  EXPECT_EQ(*call("plugin:store|get", with({{"key", "project"}})), Json({{"name", "p"}}));
  EXPECT_EQ(*call("plugin:store|has", with({{"key", "b"}})), true);
  EXPECT_EQ(*call("plugin:store|keys", at), Json::array({"b", "project"}));
  EXPECT_EQ(*call("plugin:store|delete", with({{"key", "b"}})), true);
  EXPECT_EQ(*call("plugin:store|delete", with({{"key", "b"}})), false);
  EXPECT_EQ(*call("plugin:store|entries", at), Json::parse(R"([["project",{"name":"p"}]])"));
  // A write that expects what the page read: refused once another writer changed the key.
  EXPECT_EQ(*call("plugin:store|set", with({{"key", "n"}, {"value", 1}, {"expected", nullptr}})), true);
  EXPECT_EQ(*call("plugin:store|set", with({{"key", "n"}, {"value", 2}, {"expected", nullptr}})), false);
  EXPECT_EQ(*call("plugin:store|set", with({{"key", "n"}, {"value", 3}, {"expected", 1}})), true);
  EXPECT_EQ(*call("plugin:store|get", with({{"key", "n"}})), 3);
  ASSERT_TRUE(call("plugin:store|delete", with({{"key", "n"}})).ok());

  struct stat st {};
  ASSERT_EQ(::stat((app_data() / "proj/project.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(call("plugin:store|clear", at).ok());
  EXPECT_EQ(*call("plugin:store|keys", at), Json::array());

  for (const char* bad : {"../app.json", "/tmp/store.json", "a/../../x.json", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(error_of("plugin:store|set", {{"path", bad}, {"key", "k"}, {"value", 1}}), "(no error)");
  }
}

// A link planted in the temporary folder and moved into the application data
// folder by the page's rename (which moves the link itself) does not lead the
// store to the file it names: the store reaches its files as the fs commands
// do. The data folder itself may still be a link.
TEST_F(PagePlugins, StoreFilesAreNotReachedThroughLinks) {
  const fs::path secret = dir_ / "secret";
  fs::create_directories(secret);
  write_file(secret / "token.json", R"({"token":"other user's"})");
  fs::create_directories(dir_ / "tmp");
  fs::create_directories(app_data());
  fs::create_symlink(secret / "token.json", dir_ / "tmp" / "store.json");
  ASSERT_TRUE(call("plugin:fs|rename", {{"oldPath", (dir_ / "tmp" / "store.json").string()},
                                        {"newPath", (app_data() / "planted.json").string()}})
                  .ok());
  fs::create_symlink(secret, app_data() / "linked");
  fs::create_symlink(secret / "gone.json", app_data() / "dangling.json");
  for (const char* path : {"planted.json", "linked/token.json", "dangling.json"}) {
    SCOPED_TRACE(path);
    const std::string refused = "forbidden path: " + (app_data() / path).string();
    EXPECT_EQ(error_of("plugin:store|get", {{"path", path}, {"key", "token"}}), refused);
    EXPECT_EQ(error_of("plugin:store|keys", {{"path", path}}), refused);
    EXPECT_EQ(error_of("plugin:store|set", {{"path", path}, {"key", "k"}, {"value", 1}}), refused);
  }
  EXPECT_EQ(read_file(secret / "token.json"), R"({"token":"other user's"})");
  EXPECT_FALSE(fs::exists(secret / "gone.json"));

  // The application data folder kept elsewhere and linked: its store files work.
  const fs::path moved = dir_ / "disk" / "com.quorle";
  fs::create_directories(moved.parent_path());
  fs::remove_all(app_data());
  fs::create_directories(moved);
  fs::create_symlink(moved, app_data());
  ASSERT_TRUE(call("plugin:store|set", {{"path", "store.json"}, {"key", "k"}, {"value", 1}}).ok());
  EXPECT_EQ(*call("plugin:store|get", {{"path", "store.json"}, {"key", "k"}}), 1);
  EXPECT_TRUE(fs::exists(moved / "store.json"));
}

// The page's write of a file quorle-cli also rewrites takes that file's lock;
// a file that only shares a name with one, such as an export named
// project.json, is the user's and gets no lock file beside it. A killed
// writer's temporary file (a name of the staged form nobody holds) goes at
// any write into its folder.
TEST_F(PagePlugins, OnlyTheProgramsOwnFilesAreLocked) {
  const fs::path root = dir_ / "Documents" / "Projects";
  fs::create_directories(app_data());
  write_file(app_data() / "app.json", Json{{"app_config", {{"projectDirectory", root.string()}}}}.dump());
  const struct {
    fs::path file;
    bool locked;
  } cases[] = {
      {app_data() / "hot_words.json", true},
      {root / "p" / "project.json", true},
      {root / "p" / "cli_result.json", true},
      {dir_ / "Documents" / "quorle" / "q" / "project.json", true},  // the page's own default root
      {app_data() / "p" / "project.json", true},                     // the projects of the data folder
      {dir_ / "Downloads" / "project.json", false},
      {root / "p" / "exports" / "project.json", false},
      {dir_ / "Documents" / "hot_words.json", false},
      {root / "hot_words.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::string name = c.file.filename().string();
    const fs::path cut_off = c.file.parent_path() / ("." + name + ".~quorle-Ab12Cd");  // of the temporary form
    fs::create_directories(c.file.parent_path());
    write_file(cut_off, "a killed writer's");
    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", c.file.string()}, {"data", "{}"}}).ok());
    EXPECT_EQ(read_file(c.file), "{}");
    EXPECT_EQ(fs::exists(c.file.parent_path() / ("." + name + ".lock")), c.locked);
    EXPECT_FALSE(fs::exists(cut_off));
  }
}

TEST_F(PagePlugins, PathHelpersAndBadArguments) {
  EXPECT_EQ(*call("plugin:path|join", {{"paths", {"/a", "b/", "c.json"}}}), "/a/b/c.json");
  EXPECT_EQ(*call("plugin:path|dirname", {{"path", "/a/b/c.srt"}}), "/a/b");
  EXPECT_EQ(*call("plugin:path|basename", {{"path", "/a/b/"}}), "b");
  EXPECT_EQ(*call("plugin:path|extname", {{"path", "/a/b.tar.gz"}}), "gz");
  EXPECT_EQ(*call("plugin:path|resolve_directory", {{"directory", "AppData"}}), app_data().string());
  EXPECT_EQ(*call("plugin:path|resolve_directory", {{"directory", "Home"}}), dir_.path().string());

  EXPECT_EQ(error_of("plugin:fs|exists", Json::object()), "invalid args `path`: expected a string");
  EXPECT_EQ(error_of("plugin:path|join", {{"paths", {1}}}), "invalid args `paths`: expected a list of strings");
  EXPECT_EQ(error_of("plugin:fs|write_file", {{"path", "x"}, {"data", {256}}}), "invalid args `data`: expected bytes");
  EXPECT_EQ(error_of("plugin:fs|truncate", {{"path", "x"}}), "Command plugin:fs|truncate not found");
}

}  // namespace
}  // namespace quorle::app
