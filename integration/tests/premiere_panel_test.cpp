#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "integration/install_plugin.h"
#include "integration/tests/fixture.h"
#include "platform/no_links.h"
#include "testing/local_server.h"
#include "testing/shared_folder.h"
#include "testing/update_key.h"

namespace quorle::integration {
namespace {

// The maker's file host: serves whatever the test put under a path, with its status.
class PanelTest : public UserFixture {
 protected:
  struct Reply {
    int status;
    std::string body;
  };
  std::mutex mu;
  std::map<std::string, Reply> files;
  quorle::testing::LocalServer host;

  void SetUp() override {
    host.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
    });
    host.start();
  }

  // Publishes the archive and, unless told otherwise, its signature by the test key.
  void publish(const std::string& zip, std::optional<std::string> signature = std::nullopt) {
    std::lock_guard lock(mu);
    files["/quorle/com.quorle.zip"] = {200, zip};
    files["/quorle/com.quorle.zip.sig"] = {200, signature.value_or(quorle::testing::sign_with_test_key(zip))};
  }

  Result<std::string> install() {
    return download_and_install_pr_plugin({panel_zip_url(host.url("")), quorle::testing::test_update_pubkey()});
  }

  fs::path extensions() const { return appdata / "Adobe" / "CEP" / "extensions"; }
  fs::path panel() const { return extensions() / "com.quorle"; }
};

TEST_F(PanelTest, UnpacksOnlyEnclosedNamesAndRemovesTheArchive) {
  publish(make_zip(root.path(), {{"a/b.txt", "B"},
                                 {"dir/", ""},
                                 {"x/../y", "Y"},
                                 {"../evil", "E1"},
                                 {"/abs", "E2"},
                                 {"..\\evil", "E3"},
                                 {"..\\..\\x", "E4"}}));
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "PR 插件安装成功！\n插件目录: " + panel().string());
  EXPECT_EQ(files_below(panel()), (std::vector<std::string>{"a/b.txt", "y"}));
  EXPECT_TRUE(fs::is_directory(panel() / "dir"));
  EXPECT_EQ(read_file(panel() / "y"), "Y");
  EXPECT_FALSE(fs::exists(extensions() / "com.quorle.zip"));
  // Nothing landed outside the panel folder: only the panel is in the extensions folder.
  EXPECT_EQ(files_below(extensions()), (std::vector<std::string>{"com.quorle/a/b.txt", "com.quorle/y"}));
  EXPECT_EQ(files_below(root / "appdata"),
            (std::vector<std::string>{"Adobe/CEP/extensions/com.quorle/a/b.txt", "Adobe/CEP/extensions/com.quorle/y"}));

  auto status = pr_plugin_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::dump(*status), json::dump(Json{{"platform", "windows"},
                                                 {"plugin_dir", panel().string()},
                                                 {"plugin_installed", true},
                                                 {"plugin_path", extensions().string()}}));

  // A reinstall puts the new archive's panel in place of the old one.
  publish(make_zip(root.path(), {{"a/c.txt", "C"}}));
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(files_below(extensions()), (std::vector<std::string>{"com.quorle/a/c.txt"}));

  EXPECT_EQ(remove_pr_plugin().value_or("?"), "PR 插件卸载成功！");
  EXPECT_EQ(remove_pr_plugin().value_or("?"), "插件未安装或已被删除");
  EXPECT_TRUE(fs::is_directory(extensions()));
}

TEST_F(PanelTest, AnArchiveThatIsNotSignedByTheBuildsKeyWritesNothing) {
  const std::string zip = make_zip(root.path(), {{"a.txt", "A"}});
  struct Case {
    const char* what;
    std::optional<std::string> signature;  // none: no signature on the host
    std::string error;
  } cases[] = {
      {"signed other bytes", quorle::testing::sign_with_test_key(zip + "x"), "插件签名校验失败: 签名验证失败"},
      {"not a signature", std::string("!!"), "插件签名校验失败: 签名格式无效"},
      {"no signature", std::nullopt, "插件签名校验失败: HTTP 错误: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(zip, c.signature);
    if (!c.signature) files.erase("/quorle/com.quorle.zip.sig");
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(files_below(extensions()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(panel()));
  }
}

TEST_F(PanelTest, ADownloadThatFailsWritesNothing) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {{404, "HTTP 错误: 404 Not Found"}, {599, "HTTP 错误: 599 <unknown status code>"}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      files["/quorle/com.quorle.zip"] = {c.status, "not a zip"};
    }
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(extensions() / "com.quorle.zip"));
  }
  auto r = download_and_install_pr_plugin({"http://127.0.0.1:1/quorle/com.quorle.zip", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("下载失败: ")) << r.error();
}

// A failed unpack leaves the installed panel as it was, no part of the new
// one, and no archive.
TEST_F(PanelTest, AFailedUnpackLeavesTheOldPanelAndNothingElse) {
  publish(make_zip(root.path(), {{"old.txt", "O"}}));
  ASSERT_TRUE(install().ok());

  // The second entry's stored bytes damaged: the first is unpacked before the
  // second fails its checksum.
  std::string damaged = make_zip(root.path(), {{"a.txt", "A"}, {"b.txt", std::string(4000, 'b')}});
  const auto second = damaged.find("PK\x03\x04", 4);
  ASSERT_NE(second, std::string::npos);
  damaged[second + 30 + 5 + 2] ^= 0x55;  // past the header and "b.txt", into the data
  struct Case {
    const char* what;
    std::string archive;
    std::string error_start;
  } cases[] = {
      {"not a zip", "signed, but not a zip", "无法读取 zip 压缩包: "},
      {"a damaged entry", damaged, "写入文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.archive);
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(files_below(extensions()), (std::vector<std::string>{"com.quorle/old.txt"}));
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(extensions(), ec), fs::directory_iterator()), 1);
  }
}

TEST_F(PanelTest, ALinkInsideThePanelFolderIsNotWrittenThrough) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directories(panel());
  fs::create_directory_symlink(outside, panel() / "linked");
  publish(make_zip(root.path(), {{"linked/x.txt", "X"}, {"ok.txt", "O"}}));
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(files_below(outside), std::vector<std::string>{});
  EXPECT_EQ(read_file(panel() / "ok.txt"), "O");
}

// Another user who may write the extensions folder plants entries under the
// names an install used to take: the panel's own, and the unpacking and
// previous folders beside it, linked to the user's documents. Nothing is
// unpacked through a link, no file of the user's or the neighbour's changes,
// the install answers success only with the panel the user's own folder, and
// the removal takes only that.
TEST_F(PanelTest, ANeighbourInTheExtensionsFolderGetsNothingWrittenThroughItsEntries) {
  using quorle::testing::Planted;
  using quorle::testing::SharedHome;
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  publish(make_zip(root.path(), {{"a/b.txt", "B"}, {"c.txt", "C"}}));
  const char* kTakenNames[] = {".com.quorle.unpacking", ".com.quorle.previous"};
  struct Folder {
    quorle::testing::SharedMode mode;
    bool roots;  // root's, like /tmp: the user cannot move or remove another user's entry in it
  };
  std::vector<Folder> folders;
  for (const auto& mode : quorle::testing::kSharedModes) folders.push_back({mode, false});
  folders.push_back({{"root's sticky", 01777, 0}, true});
  for (const auto& [mode, roots] : folders)
    for (const Planted what : quorle::testing::kPlantings) {
      SCOPED_TRACE(std::string(mode.name) + ", at the panel's name " + quorle::testing::planted_name(what));
      SharedHome home;
      const fs::path ext = home.home() / "appdata" / "Adobe" / "CEP" / "extensions", documents = home.home() / "Documents";
      home.share(ext, mode);
      if (roots) {
        ASSERT_EQ(::chown(ext.c_str(), 0, 0) || ::chmod(ext.c_str(), mode.mode), 0);
      }
      home.plant(ext / "com.quorle", what);
      for (const char* name : kTakenNames) {
        fs::create_directory_symlink(documents, ext / name);
        ASSERT_EQ(::lchown((ext / name).c_str(), quorle::testing::kNeighbour, quorle::testing::kNeighbour), 0);
      }
      const std::string answer = home.as_user([&] {
        ::setenv("APPDATA", (home.home() / "appdata").c_str(), 1);
        auto r = install();
        return r.ok() ? std::string("OK") : r.error();
      });
      EXPECT_EQ(home.harmed(), "");
      EXPECT_EQ(files_below(documents), std::vector<std::string>{"secret"});
      // A link gives way (it goes, its target stays) where the user may move
      // it; the neighbour's own file or pipe is never taken.
      const bool link = what == Planted::LinkToSecret || what == Planted::LinkToNeighboursFile;
      struct stat st {};
      ASSERT_EQ(::lstat((ext / "com.quorle").c_str(), &st), 0);
      if (link && !roots) {
        EXPECT_EQ(answer, "OK");
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == quorle::testing::kUser) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(SharedHome::not_users_own(ext / "com.quorle" / "a" / "b.txt", "B", 0644), "");
      } else {
        EXPECT_TRUE(answer.starts_with("创建 com.quorle 目录失败: ")) << answer;
        EXPECT_EQ(st.st_uid, quorle::testing::kNeighbour);
      }
      if (!link) {
        EXPECT_NE(answer.find(platform::kNotOwnFile), std::string::npos) << answer;
      }
      // Nothing of the install's own is left beside the neighbour's entries.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(ext)) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{".com.quorle.previous", ".com.quorle.unpacking", "com.quorle"}));

      // The removal takes the user's panel, and nothing of the neighbour's.
      const std::string removed = home.as_user([&] {
        ::setenv("APPDATA", (home.home() / "appdata").c_str(), 1);
        auto r = remove_pr_plugin();
        return r.ok() ? "OK " + *r : r.error();
      });
      EXPECT_EQ(home.harmed(), "");
      EXPECT_EQ(files_below(documents), std::vector<std::string>{"secret"});
      if (link && !roots) {
        EXPECT_EQ(removed, "OK PR 插件卸载成功！");
        EXPECT_NE(::lstat((ext / "com.quorle").c_str(), &st), 0);
      } else {
        EXPECT_TRUE(removed.starts_with("删除插件目录失败: ")) << removed;
        ASSERT_EQ(::lstat((ext / "com.quorle").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, quorle::testing::kNeighbour);
      }
    }
}

TEST_F(PanelTest, TheExtensionsFolderFallsBackToTheCommonOne) {
  // APPDATA's folder cannot be made (a file is in the way): the common folder, silently.
  write_file(appdata, "a file");
  const fs::path common = drives / "C" / "Program Files (x86)" / "Common Files" / "Adobe" / "CEP" / "extensions";
  EXPECT_EQ(pr_plugin_dir().value_or("?"), common.string());
  EXPECT_TRUE(fs::is_directory(common));
  // The status of an empty panel folder: not installed.
  fs::create_directories(common / "com.quorle");
  EXPECT_EQ(pr_plugin_status()->at("plugin_installed"), false);

  // Without APPDATA its Linux counterpart is used, and created by any of the commands.
  ScopedEnv unset("APPDATA", nullptr);
  EXPECT_EQ(pr_plugin_status()->at("plugin_path"), (root / "config" / "Adobe" / "CEP" / "extensions").string());
  EXPECT_TRUE(fs::is_directory(root / "config" / "Adobe" / "CEP" / "extensions"));
}

}  // namespace
}  // namespace quorle::integration
