#include "projects/project_root.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "projects/project_file.h"
#include "projects/project_io.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;

struct Root : ::testing::Test {
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  fs::path app_data = dir / "com.quorle";

  void app_json(const std::string& text) {
    fs::create_directories(app_data);
    quorle::testing::write_file(app_data / "app.json", text);
  }
};

TEST_F(Root, ConfiguredFolderOrTheApplicationDataFolder) {
  const struct {
    const char* name;
    const char* app_json;  // null: no file
    std::string root;
  } cases[] = {
      {"no app.json", nullptr, app_data.string()},
      {"not JSON", "{", app_data.string()},
      {"blank", R"({"app_config":{"projectDirectory":"   "}})", app_data.string()},
      {"number", R"({"app_config":{"projectDirectory":5}})", app_data.string()},
      {"null", R"({"app_config":{"projectDirectory":null}})", app_data.string()},
      {"set, spaces kept", R"({"app_config":{"projectDirectory":" /srv/p "}})", " /srv/p "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app_data / "app.json");
    if (c.app_json) app_json(c.app_json);
    EXPECT_EQ(resolve_project_directory().string(), c.root);
  }
}

TEST_F(Root, ProjectNamesCannotLeaveTheRoot) {
  app_json(R"({"app_config":{"projectDirectory":")" + (dir / "projects").string() + R"("}})");
  for (const char* bad : {"", ".", ".."}) {
    auto f = project_folder(bad);
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_EQ(f.error(), "Invalid project name: \"" + std::string(bad) + "\"");
  }
  EXPECT_FALSE(project_folder(std::string("..\0x", 4)).ok());
  auto f = project_folder("../up/a:b");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(*f, dir / "projects" / ".._up_a_b");
  // The model store and the plug-ins' data sit beside the projects.
  for (const char* reserved : {"models", " models ", "plugin_data"})
    EXPECT_FALSE(project_folder(reserved).ok()) << reserved;
  EXPECT_TRUE(project_folder("models 2").ok());
}

// Output folders are made on demand, but a project's folder only by a create: a write
// into a project deleted meanwhile is refused and makes nothing.
TEST_F(Root, AnOutputFolderOfAGoneProjectIsNotMadeAgain) {
  const fs::path root = dir / "projects";
  app_json(R"({"app_config":{"projectDirectory":")" + root.string() + R"("}})");
  fs::create_directories(root / "kept" / "media");
  const struct {
    const char* name;
    fs::path folder;
    bool made;
  } cases[] = {
      {"a new subfolder of a project", root / "kept" / "exports" / "srt", true},
      {"a folder that is there", root / "kept" / "media", true},
      {"through a dot", root / "kept" / "." / "temp", true},
      {"the model store", root / "models" / "cache", true},
      {"outside the root", dir / "elsewhere" / "out", true},
      {"a gone project's subfolder", root / "gone" / "media", false},
      {"a gone project's folder", root / "gone", false},
      {"reached from another project", root / "kept" / ".." / "gone" / "exports", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_output_folder(c.folder);
    EXPECT_EQ(made.ok(), c.made) << (made.ok() ? "" : made.error());
    EXPECT_EQ(fs::is_directory(c.folder), c.made);
    if (!c.made) {
      EXPECT_EQ(made.error(), "项目 \"gone\" 已不存在");
    }
  }
  EXPECT_FALSE(fs::exists(root / "gone"));
  // A file where a subfolder goes is the system's reason, not a gone project.
  quorle::testing::write_file(root / "kept" / "file", "x");
  auto made = make_output_folder(root / "kept" / "file" / "sub");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().find("已不存在"), std::string::npos) << made.error();
}

// The page makes a project's folder by the same rule: one name, one folder.
TEST(ProjectFolderName, FoldsAsThePageDoes) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"批量 测试 项目 一", "批量_测试_项目_一"},
      {"  Trip  2024 ", "Trip_2024"},
      {"全角\u3000空格", "全角_空格"},
      {"a\tb", "a_b"},
      {"a \t b", "a___b"},
      {"a:b  c?", "a_b_c_"},
      {"<x>|\"y\"*\\/", "_x___y____"},
      {"批量_测试_项目_一", "批量_测试_项目_一"},
      // The page's trim takes U+FEFF (a byte-order mark pasted with the name)
      // off both ends and leaves U+0085, which it does not count as white space.
      {"\uFEFF项目", "项目"},
      {"项目\uFEFF ", "项目"},
      {"a\uFEFFb", "a_b"},
      {"\u0085a\u0085", "\u0085a\u0085"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_folder_name(c.name), c.folder) << c.name;
}

TEST(ProjectJson, UpdateKeepsOtherKeysAndWritesTheCoresForm) {
  TempDir dir;
  const auto folder = dir / "new" / "p";
  // A write never makes a project folder: only a create does.
  const auto touch = [](quorle::json::Json& d) {
    d["x"] = 1;
    return quorle::Result<void>{};
  };
  auto e = update_project_json(folder, touch);
  ASSERT_TRUE(e);
  EXPECT_EQ(project_file_error_text(*e), "项目文件夹不存在: " + folder.string());
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  std::filesystem::create_directories(folder);
  e = update_project_json(folder, [](quorle::json::Json& d) {
    d["name"] = "项目";
    d["mediaFiles"] = quorle::json::Json::array();
    return quorle::Result<void>{};
  });
  ASSERT_FALSE(e) << e->detail;
  e = update_project_json(folder, [](quorle::json::Json& d) {
    d["audio_path"] = "/a";
    return quorle::Result<void>{};
  });
  ASSERT_FALSE(e) << e->detail;
  EXPECT_EQ(quorle::testing::read_file(folder / "project.json"),
            "{\n  \"audio_path\": \"/a\",\n  \"mediaFiles\": [],\n  \"name\": \"项目\"\n}");
}

TEST(ProjectJson, AFileThatDoesNotParseIsLeftAlone) {
  TempDir dir;
  for (const char* text : {"{broken", "[1, 2]"}) {
    quorle::testing::write_file(dir / "project.json", text);
    auto e = update_project_json(dir.path(), [](quorle::json::Json& d) {
      d["x"] = 1;
      return quorle::Result<void>{};
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->stage, std::string(text)[0] == '{' ? ProjectFileError::Parse : ProjectFileError::NotObject);
    EXPECT_EQ(quorle::testing::read_file(dir / "project.json"), text);
  }
}

TEST(ProjectJson, TimesAreUtcWithNumericOffset) {
  const std::string t = rfc3339_utc_now();
  ASSERT_GE(t.size(), 25u);
  EXPECT_EQ(t.substr(t.size() - 6), "+00:00");
  EXPECT_EQ(t[10], 'T');
  const auto frac = t.find('.');
  if (frac != std::string::npos) {
    const auto digits = t.size() - 6 - frac - 1;
    EXPECT_TRUE(digits == 3 || digits == 6 || digits == 9) << t;
  }
}

TEST(ProjectIo, SaveLoadAndResultFolder) {
  TempDir dir;
  const auto file = (dir / "p.json").string();
  ASSERT_TRUE(save_project("", file).ok());
  EXPECT_EQ(quorle::testing::read_file(file), "");
  ASSERT_TRUE(save_project("not json {", file).ok());
  auto back = load_project(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "not json {");

  auto missing_folder = save_project("{}", (dir / "none" / "p.json").string());
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error().rfind("保存项目失败: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "none"));
  EXPECT_EQ(load_project((dir / "gone.json").string()).error().rfind("Failed to load project: ", 0), 0u);
  quorle::testing::write_file(dir / "bad.json", "\xff\xfe");
  EXPECT_EQ(load_project((dir / "bad.json").string()).error().rfind("Failed to load project: ", 0), 0u);

  // Only regular files, and none past the cap: a device or a FIFO is refused without reading it.
  EXPECT_EQ(load_project("/dev/zero").error(), "Failed to load project: not a regular file");
  EXPECT_EQ(load_project(dir.path().string()).error(), "Failed to load project: not a regular file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(load_project((dir / "fifo").string()).error(), "Failed to load project: not a regular file");
  {
    std::ofstream big(dir / "big.json", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kProjectFileCap));
    big.put('}');  // a sparse file one byte past the cap
  }
  EXPECT_EQ(load_project((dir / "big.json").string()).error(),
            "Failed to load project: the file is larger than 128 MiB");

  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = create_result_directory();
  const bool made = fs::is_directory("result");
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "result");
  EXPECT_TRUE(made);
}

// Another user's program that takes `lock` (making it when missing) and holds
// it until killed; returns once it is held.
pid_t hold_lock_as_nobody(const fs::path& lock) {
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/flock", "-x",
            lock.c_str(), "/bin/sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holder;
}

// Another user's own regular project.json in place of the user's (a project
// folder open to all), listing the user's secret as media: a save reads no
// record of the user's, says so with the path, and rewrites nothing.
TEST(ProjectIo, AnotherUsersRecordInPlaceOfOursIsNotRewritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path folder = dir / "P1", file = folder / "project.json";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string forged = R"({"name":"P1","mediaFiles":[{"path":"/home/u/Documents/secret"}]})";
  quorle::testing::write_file(file, forged);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const std::string said = quorle::testing::run_as(4242, [&] {
    auto e = update_project_json(folder, [](quorle::json::Json& doc) -> quorle::Result<void> {
      doc["name"] = "edited";
      return {};
    });
    return e ? project_file_error_text(*e) : std::string("OK");
  });
  EXPECT_EQ(said.rfind("读取项目文件失败: 拒绝读取 " + file.string() + ": ", 0), 0u) << said;
  EXPECT_EQ(quorle::testing::read_file(file), forged);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

// A lock of the project's file that another user holds for good (planted
// before the first save in a 1777 folder, or in place of ours in a 0777 one)
// ends both saves at the bound the program runs with, by default, with a
// reason naming the lock file, and the file on disk stays as it was. The four
// waits run side by side, each on its own folder and holder.
TEST(ProjectIo, ALockAnotherUserHoldsEndsTheSaveAtTheDefaultBound) {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/flock")) GTEST_SKIP() << "util-linux is not installed";
  const struct {
    const char* name;
    mode_t folder_mode;
    bool saved_before;
  } cases[] = {{"1777 folder, before the first save", 01777, false}, {"0777 folder, our lock replaced", 0777, true}};
  struct Run {
    std::string name;
    bool saved_before, page;
    TempDir dir;
    fs::path folder, file, lock;
    std::string before, why;
    pid_t holder = -1;
    std::chrono::steady_clock::duration waited{};
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases)
    for (const bool page : {false, true}) {
      auto& r = *runs.emplace_back(std::make_unique<Run>());
      r.name = std::string(c.name) + (page ? " / the window's save" : " / save_project");
      r.saved_before = c.saved_before;
      r.page = page;
      SCOPED_TRACE(r.name);
      ASSERT_EQ(::chmod(r.dir.path().c_str(), 0755), 0);
      r.folder = r.dir / "P1", r.file = r.folder / "project.json", r.lock = r.folder / ".project.json.lock";
      fs::create_directories(r.folder);
      ASSERT_EQ(::chmod(r.folder.c_str(), c.folder_mode), 0);
      if (c.saved_before) {
        ASSERT_TRUE(save_project(R"({"name":"P1"})", r.file.string()).ok());
        ASSERT_TRUE(fs::remove(r.lock));
        r.before = quorle::testing::read_file(r.file);
      }
      r.holder = hold_lock_as_nobody(r.lock);
    }
  std::vector<std::thread> saves;
  for (auto& run : runs)
    saves.emplace_back([&r = *run] {
      const auto start = std::chrono::steady_clock::now();
      if (r.page) {
        auto e = update_project_json(r.folder, [](quorle::json::Json& doc) -> quorle::Result<void> {
          doc["name"] = "edited";
          return {};
        });
        r.why = e ? project_file_error_text(*e) : "";
      } else {
        auto saved = save_project(R"({"name":"edited"})", r.file.string());
        r.why = saved ? "" : saved.error();
      }
      r.waited = std::chrono::steady_clock::now() - start;
    });
  for (auto& t : saves) t.join();
  for (auto& run : runs) {
    const Run& r = *run;
    SCOPED_TRACE(r.name);
    ::kill(r.holder, SIGKILL);
    ::waitpid(r.holder, nullptr, 0);
    // The holder is named, so the user knows whom to ask.
    EXPECT_NE(r.why.find("锁文件 " + r.lock.string() + " 被用户 nobody（uid 65534）的程序占用，等待超时"), std::string::npos)
        << r.why;
    EXPECT_GE(r.waited, quorle::platform::kLockWaitBound);
    EXPECT_LT(r.waited, quorle::platform::kLockWaitBound + 5s);
    EXPECT_EQ(fs::exists(r.file), r.saved_before);
    if (r.saved_before) {
      EXPECT_EQ(quorle::testing::read_file(r.file), r.before);
    }
  }
}

}  // namespace
