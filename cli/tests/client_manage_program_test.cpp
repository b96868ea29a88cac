// quorle-cli's settings, project and hot-word commands run as a user runs
// them, on a data folder, project root and hot_words.json made for each test.
// Language-model calls go to a local chat stand-in whose requests are read
// back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kProxyPath = "/api/quorle-llm/v1";

// The content is a string inside the reply. A word list passed here is therefore JSON encoded
// within JSON, and the program has to parse twice.
std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}

class ClientManage : public ::testing::Test {
 protected:
  ClientManage() {
    fs::create_directories(data());
    fs::create_directories(tmp_.path() / "home");
  }

  fs::path data() const { return tmp_.path() / "data" / "com.quorle"; }
  fs::path app_json_path() const { return data() / "app.json"; }
  fs::path hot_words_path() const { return data() / "hot_words.json"; }
  void write_app_json(const Json& app) { testing::write_file(app_json_path(), json::dump(app)); }
  // Reads the file again on each call, so a test sees what the last command left.
  Json app_json() const { return json::parse(testing::read_file(app_json_path())).value(); }

  // Kept apart from cli() for the tests that start the program through setpriv or kill it on the
  // way.
  static std::vector<std::string> cli_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORLE_BINARY_DIR "/cli/quorle-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testing::ChildOptions cli_options() const {
    // Points data, home and both language-model addresses into the test, so a command reaches
    // neither the files of the person running it nor a real service.
    testing::ChildOptions o;
    o.set_env = {"XDG_DATA_HOME=" + (tmp_.path() / "data").string(), "HOME=" + (tmp_.path() / "home").string(),
                 "QUORLE_TEST_LLM_PROXY=" + chat_.url(), "API_URL=" + chat_.url()};
    // Relative arguments such as "words.txt" resolve against this folder.
    o.working_dir = tmp_.path().string();
    return o;
  }
  testing::ChildResult cli(const std::vector<std::string>& args) {
    return testing::run_child(cli_argv(args), cli_options());
  }

  // The list entries of a name in app.json.
  std::size_t listed(const std::string& name) const {
    // No app.json counts as no entries, which lets tests ask after a command that failed before
    // writing one.
    if (!fs::exists(app_json_path())) return 0;
    const Json app = app_json();
    std::size_t n = 0;
    if (app.contains("project_list") && app["project_list"].contains("projects"))
      for (const auto& p : app["project_list"]["projects"]) n += p.value("name", "") == name;
    // A count and not a yes or no, so that a project listed twice is noticed.
    return n;
  }
  // Empty when `folder` is a project as create-project makes it, else what is wrong.
  static std::string not_whole(const fs::path& folder, const std::string& name) {
    // Sub-folders come first, then the two records. Each message names the first thing found
    // wrong, and the caller compares it with an empty string.
    for (const char* sub : {"transcriptions", "exports", "temp", "media"})
      if (!fs::is_directory(folder / sub)) return std::string("no ") + sub;
    auto project = json::parse(testing::read_file(folder / "project.json"));
    auto result = json::parse(testing::read_file(folder / "cli_result.json"));
    if (!project || (*project)["name"] != name) return "project.json: " + testing::read_file(folder / "project.json");
    // Both records must carry one id, which ties them to the same creation. The project record was
    // checked just above, so it can be dereferenced here.
    if (!result || (*result)["id"] != (*project)["id"])
      return "cli_result.json: " + testing::read_file(folder / "cli_result.json");
    return "";
  }
  // Temporary files left anywhere below the test folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& [rel, kind] : listing()) {
      const std::string name = fs::path(rel).filename().string();
      // Temporary names start with a dot, and so do lock files, but those are meant to stay
      // between runs and are not counted.
      if (name.starts_with(".") && !name.ends_with(".lock")) out.push_back(rel);
    }
    return out;
  }

  // Every entry below the test folder with its kind and, for files, content.
  std::map<std::string, std::string> listing() const {
    // Keyed by path relative to the test folder. Equal listings before and after a command mean
    // that names, kinds, link targets and contents are unchanged; times and permissions are not
    // compared.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), tmp_.path()).string();
      // Asks about the entry itself. Following a link would show it as the folder or file it
      // points to, and a replaced link would go unseen.
      const auto st = it->symlink_status();
      if (fs::is_symlink(st))
        out[rel] = "link " + fs::read_symlink(it->path()).string();
      else if (fs::is_directory(st))
        out[rel] = "dir";
      else
        out[rel] = "file " + testing::read_file(it->path());
    }
    return out;
  }

  testing::TempDir tmp_;
  testing::ScriptServer chat_;
};

TEST_F(ClientManage, CreateProject) {
  // An unrelated key and an older project, both of which must survive the new entry.
  write_app_json({{"keep", 1}, {"project_list", {{"projects", {{{"name", "Old"}, {"updatedAt", "2020"}}}}}}});
  auto r = cli({"create-project", "-n", " My/Show "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path folder = data() / "My_Show";
  // The message shows the name trimmed but otherwise as typed; the folder and the records use
  // My_Show.
  EXPECT_EQ(r.out, "✅ 项目已创建: My/Show\n📁 项目目录: " + folder.string() + "\n");
  for (const char* sub : {"transcriptions", "exports", "temp", "media"}) EXPECT_TRUE(fs::is_directory(folder / sub));

  const std::string project_text = testing::read_file(folder / "project.json");
  EXPECT_FALSE(project_text.ends_with("\n"));
  const Json project = json::parse(project_text).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : project.items()) keys.push_back(k);
  // The full set of keys, so a field added or dropped in the record shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "cutPoints", "id", "lastModified", "mediaFiles", "name",
                                            "updatedAt"}));
  EXPECT_EQ(project["name"], "My_Show");
  // The prefix is followed by thirteen digits that do not start with zero.
  EXPECT_TRUE(std::regex_match(project["id"].get<std::string>(), std::regex("project-[1-9][0-9]{12}")));
  // One creation takes the time once. This value must return unchanged in both records and in the
  // list entry.
  const std::string stamp = project["createdAt"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << stamp;
  const Json result = json::parse(testing::read_file(folder / "cli_result.json")).value();
  EXPECT_EQ(result, (Json{{"createdAt", stamp},
                          {"id", project["id"]},
                          {"mediaFiles", Json::array()},
                          {"name", "My_Show"},
                          {"updatedAt", stamp}}));

  const Json app = app_json();
  EXPECT_EQ(app["keep"], 1);
  EXPECT_EQ(app["app_config"]["currentProject"], folder.string());
  EXPECT_EQ(app["project_list"]["lastOpenedProject"], "My_Show");
  ASSERT_EQ(app["project_list"]["projects"].size(), 2u);
  // The new project goes to the front of the list, ahead of Old.
  EXPECT_EQ(app["project_list"]["projects"][0], (Json{{"name", "My_Show"},
                                                      {"path", folder.string()},
                                                      {"createdAt", stamp},
                                                      {"updatedAt", stamp},
                                                      {"lastOpenedAt", stamp}}));

  const auto before = listing();
  // "My/Show" leads to the same folder as " My/Show ", so this is a second creation of one
  // project. It must fail without touching a file.
  auto again = cli({"create-project", "-n", "My/Show"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "❌ 创建项目失败: 项目已存在: " + folder.string() + "\n");
  EXPECT_EQ(listing(), before);
}

TEST_F(ClientManage, CreateProjectRefusals) {
  // A plain file blocks the name just as a folder would.
  testing::write_file(data() / "plain", "a file");
  struct Case {
    std::string name, err;
  };
  // A blank name has its own message, before any creation is tried. " . " is trimmed to "." and
  // refused, because it would mean the root itself.
  const std::vector<Case> cases = {
      {"  ", "❌ 项目名称不能为空\n"},
      {" . ", "❌ 创建项目失败: 项目名称无效\n"},
      {"..", "❌ 创建项目失败: 项目名称无效\n"},
      {"plain", "❌ 创建项目失败: 项目已存在: " + (data() / "plain").string() + "\n"},
  };
  const auto before = listing();
  for (const auto& c : cases) {
    auto r = cli({"create-project", "-n", c.name});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Also shows that a refused name creates neither app.json nor a lock file.
    EXPECT_EQ(listing(), before) << c.name;
  }
}

// A create on a full disk, cut off at each of its steps in turn by a file
// system with room for one entry more each time: it fails with the reason
// and leaves nothing of what it made, until there is room for all of it.
TEST_F(ClientManage, ACreateThatFailsOnAFullDiskLeavesNothing) {
  // The small file system is mounted on a root of its own, so app.json stays outside it and just
  // the project's own files run out of room.
  const fs::path root = tmp_.path() / "root";
  fs::create_directories(root);
  write_app_json({{"app_config", {{"projectDirectory", root.string()}}}});
  const std::string app_before = testing::read_file(app_json_path());
  int failures = 0;
  // The root of the mount takes one inode itself, so starting at 2 leaves room for a single entry.
  for (int inodes = 2;; ++inodes) {
    SCOPED_TRACE("room for " + std::to_string(inodes) + " entries");
    // Ends the loop with a failure if the creation does not succeed even with plenty of room.
    ASSERT_LT(inodes, 40);
    // Mounting needs privileges the test run may lack; it is then skipped, not failed.
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, ("nr_inodes=" + std::to_string(inodes)).c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    auto r = cli({"create-project", "-n", "P"});
    std::vector<std::string> left;
    // Collected before the unmount, which discards everything on the file system.
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    ::umount2(root.c_str(), MNT_DETACH);
    // Tested after the unmount, so the successful round leaves no mount behind either.
    if (r.exit_code == 0) break;
    ++failures;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(left, std::vector<std::string>());
    EXPECT_EQ(testing::read_file(app_json_path()), app_before);
  }
  // A project has a folder, four sub-folders and two records. Fewer failures would mean that the
  // limit did not cut into those steps.
  EXPECT_GT(failures, 4);
}

// A lock another process keeps on a shared file (a stopped program holding
// it) makes a writing command wait its bound, say once what it waits for,
// and fail with that reason; once the lock is given back the same command
// goes through.
TEST_F(ClientManage, WritersGiveUpOnALockHeldElsewhere) {
  struct Case {
    std::vector<std::string> args;
    std::string file, failure;
  };
  const std::vector<Case> cases = {
      {{"create-project", "-n", "locked"}, "app.json", "❌ 创建项目失败: 写入 app.json 失败: "},
      {{"batch-add-hotwords", "-l", "zh", "--input", "剪辑=剪接"}, "hot_words.json", "写入 hot_words.json 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path target = data() / c.file;
    // The lock is a hidden file beside its target: .app.json.lock for app.json. O_CLOEXEC matters,
    // since a child that inherited the descriptor would share the lock and could keep it after the
    // close below.
    const int held = ::open((data() / ("." + c.file + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // The test process stands in for the stopped program by holding the exclusive lock while the
    // command runs.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = cli(c.args);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(held);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(r.timed_out);
    // A generous limit: the exact wait is the program's own affair, but it has to end by itself
    // and not through the timeout of the child runner.
    EXPECT_LT(waited, std::chrono::seconds(30));
    // Compared whole, so a waiting notice printed twice would fail. The reason names both the lock
    // and the file that was left unwritten.
    EXPECT_EQ(r.err, "⏳ 另一个 quorle 程序正在写入 " + target.string() + "，等待中\n" + c.failure + "锁文件 " +
                         (data() / ("." + c.file + ".lock")).string() + " 被另一个程序占用，等待超时，未写入 " +
                         target.string() + "\n");
    EXPECT_FALSE(fs::exists(target));
    // Closing the descriptor gave the lock back. The repeat succeeds, so the failed creation left
    // nothing that blocks its name.
    auto again = cli(c.args);
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
  EXPECT_EQ(listed("locked"), 1u);

  // A delete while app.json is held elsewhere: the folder and the list still agree.
  const int held = ::open((data() / ".app.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = cli({"delete-project", "-n", "locked"});
  ::close(held);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("❌ 删除项目失败: 写入 app.json 失败: "), std::string::npos) << r.err;
  // The failed delete must not have taken anything from the folder: a half-emptied project that is
  // still listed would be worse than none deleted.
  EXPECT_EQ(not_whole(data() / "locked", "locked"), "");
  EXPECT_EQ(listed("locked"), 1u);
}

// Lock files another user owns (0600, after a run as root): four writers run
// as an unprivileged user either write what they were asked or fail saying
// which lock they could not take; none writes unlocked, none reports success
// for nothing.
TEST_F(ClientManage, WritersThatCannotTakeTheirLockFailWithItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's lock files";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const std::string as_user = "--reuid=65534";
  for (const char* lock : {".app.json.lock", ".hot_words.json.lock"}) {
    // Written by root with access for the owner alone, so the other user can see the lock file but
    // not open it.
    testing::write_file(data() / lock, "");
    ASSERT_EQ(::chmod((data() / lock).c_str(), 0600), 0);
  }
  testing::write_file(hot_words_path(), "[]");
  for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
    // Everything but the locks is handed over, which leaves the locks as the one obstacle. lchown
    // changes a link itself and not its target.
    if (!it->path().filename().string().ends_with(".lock")) {
      ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
    }
  }
  // The iterator does not return the folder it starts from, so that one is handed over separately.
  ASSERT_EQ(::chown(tmp_.path().c_str(), 65534, 65534), 0);
  const std::vector<std::vector<std::string>> runs = {{"create-project", "-n", "W1"},
                                                      {"create-project", "-n", "W2"},
                                                      {"batch-add-hotwords", "-l", "zh", "--input", "剪辑=剪接"},
                                                      {"batch-add-hotwords", "-l", "zh", "--input", "字幕=字母"}};
  std::vector<testing::ChildResult> results(runs.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < runs.size(); ++i)
    writers.emplace_back([&, i] {
      // The user, the group and the supplementary groups all have to change, or a group of root
      // could still give access.
      std::vector<std::string> argv{"/usr/bin/setpriv", as_user, "--regid=65534", "--clear-groups"};
      const auto cli_args = cli_argv(runs[i]);
      argv.insert(argv.end(), cli_args.begin(), cli_args.end());
      // The vector has its full size before the threads start, so each writes a slot of its own
      // and no lock is needed.
      results[i] = testing::run_child(argv, cli_options());
    });
  for (auto& w : writers) w.join();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i][0] + " " + runs[i][2]);
    const auto& r = results[i];
    const bool project = runs[i][0] == "create-project";
    const fs::path lock = data() / (project ? ".app.json.lock" : ".hot_words.json.lock");
    if (r.exit_code == 0) {
      if (project) {
        EXPECT_EQ(listed(runs[i][2]), 1u);
      } else {
        // The first six bytes are the word before the "=": two Chinese characters of three bytes
        // each in UTF-8.
        EXPECT_NE(testing::read_file(hot_words_path()).find(runs[i][4].substr(0, 6)), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The error must give the full path of the lock and the system's reason, since removing that
    // file or changing its owner is up to the user.
    EXPECT_NE(r.err.find("无法打开锁文件 " + lock.string() + ": Permission denied"), std::string::npos) << r.err;
    if (project) {
      EXPECT_FALSE(fs::exists(data() / runs[i][2]));  // what the failed create made is gone
    }
  }
  // Neither shared file changed: the word list is still the one laid down, and app.json did not
  // come into being.
  EXPECT_EQ(testing::read_file(hot_words_path()), "[]");
  EXPECT_FALSE(fs::exists(app_json_path()));
}

// Names that reach past a project folder, or folders that are not projects:
// nothing anywhere changes.
TEST_F(ClientManage, DeleteRefusesWhatIsNotAProject) {
  // The test folder holds a real project, a models folder, a file outside the data folder and a
  // link to the project, so damage in each direction would show in the listing.
  ASSERT_EQ(cli({"create-project", "-n", "P"}).exit_code, 0);
  fs::create_directories(data() / "models");
  testing::write_file(data() / "models" / "m.gguf", "weights");
  testing::write_file(tmp_.path() / "data" / "sibling.txt", "outside the data folder");
  fs::create_directory_symlink(data() / "P", data() / "link");
  const auto before = listing();
  struct Case {
    const char* name;
    std::string err;
  };
  // Names made of dots are refused as names, and so is models, which belongs to the program. "/"
  // becomes "_", which does not exist. The link is refused although it leads to a real project,
  // because deleting through it would empty a folder reached under another name.
  const std::vector<Case> cases = {
      {"..", "项目名称无效"},
      {".", "项目名称无效"},
      {" . ", "项目名称无效"},
      {"...", "项目名称无效"},
      {"app.json", "不是项目目录: " + app_json_path().string()},
      {"/", "项目目录不存在: " + (data() / "_").string()},
      {"models", "项目名称无效"},
      {"link", "不是项目目录: " + (data() / "link").string()},
  };
  for (const auto& c : cases) {
    auto r = cli({"delete-project", "-n", c.name});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "❌ 删除项目失败: " + c.err + "\n");
    EXPECT_EQ(listing(), before) << c.name;
  }
}

TEST_F(ClientManage, DeleteProject) {
  // This root does not exist yet, so the first creation has to make it.
  const fs::path root = tmp_.path() / "root";
  write_app_json({{"app_config", {{"projectDirectory", root.string()}}}});
  for (const char* name : {"A", "B"}) ASSERT_EQ(cli({"create-project", "-n", name}).exit_code, 0);
  Json app = app_json();
  // A second entry called B with another path, to show below that a delete clears the list by
  // name.
  app["project_list"]["projects"].push_back({{"name", "B"}, {"path", "/elsewhere/B"}});
  write_app_json(app);

  // Not the current project: the current one stays.
  auto a = cli({"delete-project", "-n", " A "});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, "✅ 项目已删除: A\n🗑️ 删除目录: " + (root / "A").string() + "\n");
  EXPECT_FALSE(fs::exists(root / "A"));
  // B was created last and is therefore the current project; deleting A must not change that.
  EXPECT_EQ(app_json()["app_config"]["currentProject"], (root / "B").string());
  EXPECT_EQ(app_json()["project_list"]["lastOpenedProject"], "B");

  // Without a name: the current one, every list entry of its name.
  auto b = cli({"delete-project"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_FALSE(fs::exists(root / "B"));
  app = app_json();
  // Deleting the current project resets the setting to an empty string, while lastOpenedProject
  // becomes null. Both entries called B are gone.
  EXPECT_EQ(app["app_config"]["currentProject"], "");
  EXPECT_EQ(app["project_list"], (Json{{"lastOpenedProject", nullptr}, {"projects", Json::array()}}));

  auto none = cli({"delete-project"});
  EXPECT_EQ(none.exit_code, 1);
  // With no current project left, a delete without a name has no target and asks for one.
  EXPECT_EQ(none.err, "❌ 请通过 `--name` 指定项目，或先在 GUI/CLI 中打开一个当前项目\n");

  // A listed project whose folder is gone: what the list says of it goes.
  app["project_list"]["projects"].push_back({{"name", "C"}});
  app["project_list"]["projects"].push_back({{"name", "D"}});
  write_app_json(app);
  auto gone = cli({"delete-project", "-n", "C"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  // The report is the same as for a real folder, although there was none to remove.
  EXPECT_EQ(gone.out, "✅ 项目已删除: C\n🗑️ 删除目录: " + (root / "C").string() + "\n");
  // Just the entry of the missing project is taken out. D, whose folder does not exist either,
  // stays until it is named.
  EXPECT_EQ(app_json()["project_list"]["projects"], (Json::array({{{"name", "D"}}})));

  // Neither a folder nor an entry: nothing to delete.
  auto never = cli({"delete-project", "-n", "E"});
  EXPECT_EQ(never.exit_code, 1);
  // An entry or a folder is enough for a delete, but one of them must exist.
  EXPECT_EQ(never.err, "❌ 删除项目失败: 项目目录不存在: " + (root / "E").string() + "\n");
}

// The user's files in a project's folder outlive the project: delete-project
// removes what the project made and leaves the folder with them.
TEST_F(ClientManage, DeleteKeepsWhatTheUserPutInTheProjectFolder) {
  ASSERT_EQ(cli({"create-project", "-n", "P"}).exit_code, 0);
  testing::write_file(data() / "P" / "notes.txt", "mine");
  // Lies inside a sub-folder the project made, so it goes with that folder, unlike notes.txt at
  // the top level.
  testing::write_file(data() / "P" / "exports" / "a.srt", "1\n");
  auto r = cli({"delete-project", "-n", "P"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The wording differs from a full delete: the project leaves the list, what was removed is named
  // in sorted order, folders with a slash, and the kept files are listed.
  EXPECT_EQ(r.out,
            "✅ 项目已从列表中移除: P\n🗑️ 已删除项目文件: cli_result.json, exports/, media/, "
            "project.json, "
            "temp/, transcriptions/\n📁 目录保留: " +
                (data() / "P").string() + "\n📄 保留的文件: notes.txt\n");
  std::vector<std::string> left;  // the lock files too are gone
  for (const auto& e : fs::directory_iterator(data() / "P")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(testing::read_file(data() / "P" / "notes.txt"), "mine");
  EXPECT_EQ(listed("P"), 0u);
}

TEST_F(ClientManage, GetConfigShowsOnlyThatSecretsExist) {
  // Both key values contain the word "secret", so one search of the output covers them.
  write_app_json({{"user_session", {{"user", {{"key", "user-secret-77"}}}}},
                  {"app_config",
                   {{"currentProject", "/r/Show"},
                    {"apiConfig", {{"enabled", "true"}, {"endpoint", "http://own"}, {"apiKey", "own-secret-55"}}}}}});
  auto r = cli({"get-config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  // The setting enabled is the text "true" here and shows as false, because just a JSON true
  // switches the custom endpoint on. A missing model shows as a dash and a missing list as zero
  // projects.
  for (const char* row : {"hasApiKey          | true ", "hasUserToken       | true ", "customApiEnabled   | false",
                          "currentProjectName | Show ", "apiModel           | -    ", "projectCount       | 0    "})
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
}

TEST_F(ClientManage, QueriesOnNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {{"get-project-list", "当前没有项目记录\n"},
                                                                  {"get-hotwords", "当前没有热词配置\n"}};
  for (const auto& [sub, tail] : cases) {
    auto r = cli({sub});
    EXPECT_EQ(r.exit_code, 0) << sub;
    // Only the end is compared, since a command may print other lines before it.
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  }
  auto config = cli({"get-config"});
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_NE(config.out.find("hasUserToken       | false"), std::string::npos) << config.out;
  auto srt = cli({"get-project-srt-list"});
  EXPECT_EQ(srt.exit_code, 1);
  // Unlike the other queries this one needs a project, so with none named or current it fails.
  EXPECT_EQ(srt.err, "❌ 请通过 `-p` 指定项目名称，或先在 app 中设置当前项目\n");
  // Queries only read: none of them may leave an app.json behind.
  EXPECT_FALSE(fs::exists(app_json_path()));
}

TEST_F(ClientManage, ProjectListMarksOnlyTheExactPath) {
  // Three near matches for the current path /r/A: the same, one with a trailing slash and one in
  // another case. The number 5 as a time and the bare 7 as an entry test values of the wrong kind.
  testing::write_file(app_json_path(), R"({"app_config":{"currentProject":"/r/A"},"project_list":{"projects":[
      {"name":"A","path":"/r/A","updatedAt":5},{"name":"A2","path":"/r/A/"},{"name":"","path":"/R/A"},7]}})");
  auto r = cli({"get-project-list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A missing or wrongly typed value becomes a dash, while an empty name stays blank. The bare 7
  // still gets a row and is counted, which makes four. The last column stays empty, not dashed,
  // for projects that are not current.
  const std::string want =
      "项目名 | 路径    | 更新时间 | 最近打开时间 | 当前项目\n"
      "----+-------+------+--------+-----\n"
      "A   | /r/A  | -    | -      | 是   \n"
      "A2  | /r/A/ | -    | -      |     \n"
      "    | /R/A  | -    | -      |     \n"
      "-   | -     | -    | -      |     \n"
      "共有 4 个项目\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(ClientManage, ProjectSrtList) {
  const fs::path folder = data() / "a_b";
  // Two folders that differ just in case, so the test needs a file system that keeps them apart.
  for (const char* d : {"sub", "Sub"}) fs::create_directories(folder / d);
  for (const char* f : {"z.srt", "B.SRT", "sub/a.srt", "a.txt", "Sub/x.srt"}) testing::write_file(folder / f, "");
  auto r = cli({"get-project-srt-list", "-p", " a/b "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Paths are sorted by their bytes, capitals first: B.SRT, Sub/x.srt, sub/a.srt, z.srt. The name
  // " a/b " is trimmed and cleaned in the same way as for a creation.
  EXPECT_EQ(r.out, "项目名称: a_b\n项目目录: " + folder.string() + "\n" + (folder / "B.SRT").string() + "\n" +
                       (folder / "Sub/x.srt").string() + "\n" + (folder / "sub/a.srt").string() + "\n" +
                       (folder / "z.srt").string() + "\n共有 4 个 srt 文件\n");

  auto missing = cli({"get-project-srt-list", "-p", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "❌ 项目目录不存在: " + (data() / "nope").string() + "\n");
}

TEST_F(ClientManage, GetHotwords) {
  // The file has two groups for zh and an empty one for en. Both zh groups are shown, and the
  // empty group adds neither a row nor to the count.
  testing::write_file(hot_words_path(), R"([{"lang":"zh","hot_words":[{"word":"剪辑","pinyin":" ","first_letters":"",
      "aliases":[]}]},{"lang":"en","hot_words":[]},{"lang":"zh","hot_words":[{"word":"GPU","pinyin":"ji pi",
      "first_letters":"gp","aliases":["显卡","图形卡"]}]}])");
  auto r = cli({"get-hotwords"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A pinyin of one blank shows as a dash like an empty one, and aliases are joined with a comma
  // and a blank.
  EXPECT_EQ(r.out, "热词文件路径: " + hot_words_path().string() +
                       "\n"
                       "语言 | 热词  | 别名      | 拼音    | 首字母\n"
                       "---+-----+---------+-------+----\n"
                       "zh | 剪辑  | -       | -     | -  \n"
                       "zh | GPU | 显卡, 图形卡 | ji pi | gp \n"
                       "共有 2 个热词\n");
}

TEST_F(ClientManage, ImportChineseWordsLocally) {
  // The aliases are separated by an ASCII comma with a blank and by a full-width comma; both
  // split, and the blank is trimmed.
  auto r = cli({"batch-add-hotwords", "-l", "zh", "--input", "剪辑=剪接, 编辑，剪片"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ 添加 1 个热词,共有 1 个热词,热词文件路径: " + hot_words_path().string() + "\n");
  // No request may go out for Chinese words: their pinyin is worked out in the program.
  EXPECT_EQ(chat_.count(), 0u);
  const Json file = json::parse(testing::read_file(hot_words_path())).value();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["lang"], "zh");
  EXPECT_EQ(file[0]["hot_words"][0]["word"], "剪辑");
  EXPECT_EQ(file[0]["hot_words"][0]["aliases"], (Json{"剪接", "编辑", "剪片"}));
  EXPECT_NE(file[0]["hot_words"][0]["pinyin"], "");

  // Line and block forms from a file, in order of first appearance.
  testing::write_file(tmp_.path() / "words.txt", "A=x\r\nB\r\nC\r\nD=y\r\n");
  // "ZH" joins the existing zh group, and the file is found relative to the working folder set in
  // cli_options().
  auto f = cli({"batch-add-hotwords", "-l", "ZH", "-f", "words.txt"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("✅ 添加 3 个热词,共有 4 个热词,")) << f.out;
  std::vector<std::string> words;
  const Json merged = json::parse(testing::read_file(hot_words_path())).value();
  for (const auto& item : merged[0]["hot_words"])
    words.push_back(item["word"].get<std::string>() + "(" + item["aliases"].dump() + ")");
  // The carriage returns are gone. B and C have no "=", so they form a block of a word and its
  // alias. A and D, the lines with "=", come ahead of that block although B stands before D in the
  // file.
  EXPECT_EQ(words,
            (std::vector<std::string>{R"(剪辑(["剪接","编辑","剪片"]))", R"(A(["x"]))", R"(D(["y"]))", R"(B(["C"]))"}));

  // Another language, but every word Chinese: still read locally.
  auto en = cli({"batch-add-hotwords", "-l", "en", "--input", "显卡=\n字幕="});
  ASSERT_EQ(en.exit_code, 0) << en.err;
  EXPECT_EQ(chat_.count(), 0u);
  const Json both = json::parse(testing::read_file(hot_words_path())).value();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["lang"], "en");
  EXPECT_EQ(both[1]["hot_words"][1]["word"], "字幕");
  // The words are stored under en as asked, but still got a pinyin without the model.
  EXPECT_NE(both[1]["hot_words"][1]["pinyin"], "");
}

TEST_F(ClientManage, ImportOtherLanguageThroughTheModel) {
  // The group is written as " EN ", to test that an import for en finds it in spite of case and
  // blanks.
  testing::write_file(hot_words_path(), R"([{"lang":" EN ","hot_words":[{"word":"CPU","pinyin":"","first_letters":"",
      "aliases":["处理器"]}]},{"lang":"zh","hot_words":[]}])");
  write_app_json({{"user_session", {{"user", {{"key", "user-key-1"}}}}}});
  chat_.script("POST", kProxyPath,
               {{200, chat_reply(R"([{"word":"GPU","pinyin":"ji pi you","aliases":["鸡皮优"]}])")}});
  auto r = cli({"batch-add-hotwords", "-l", "en", "--input", "GPU=显卡"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One new word beside the existing CPU makes two.
  EXPECT_TRUE(r.out.starts_with("✅ 添加 1 个热词,共有 2 个热词,")) << r.out;
  const auto calls = chat_.log(kProxyPath);
  ASSERT_EQ(calls.size(), 1u);
  // With no custom endpoint set, the request carries the key from the user's session.
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer user-key-1");
  EXPECT_EQ(json::parse(calls[0].body).value()["model"], "qwen3.5-flash");

  const Json file = json::parse(testing::read_file(hot_words_path())).value();
  ASSERT_EQ(file.size(), 2u);
  // The merged group now has the clean name en and stands after zh, though it came first in the
  // old file.
  EXPECT_EQ(file[0]["lang"], "zh");
  EXPECT_EQ(file[1]["lang"], "en");
  // Aliases from the model come first, then the one typed by the user. The model gave no first
  // letters, so that field is stored empty.
  EXPECT_EQ(file[1]["hot_words"][1],
            (Json{{"word", "GPU"}, {"pinyin", "ji pi you"}, {"first_letters", ""}, {"aliases", {"鸡皮优", "显卡"}}}));

  // A failed generation leaves the file as it was.
  const std::string kept = testing::read_file(hot_words_path());
  // The request itself succeeds with status 200; what fails is reading the content as a word list.
  chat_.script("POST", kProxyPath, {{200, chat_reply("not json")}});
  auto bad = cli({"batch-add-hotwords", "-l", "en", "--input", "TPU"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("批量生成非中文热词失败: ")) << bad.err;
  EXPECT_EQ(testing::read_file(hot_words_path()), kept);
}

// The user's own key goes only to the user's own endpoint.
TEST_F(ClientManage, ImportKeysGoWhereTheyBelong) {
  // Both paths give the same reply, so the cases differ in nothing but where the request goes and
  // which key it carries.
  const std::string reply = chat_reply(R"([{"word":"GPU","pinyin":"ji","aliases":[]}])");
  chat_.script("POST", kProxyPath, {{200, reply}});
  chat_.script("POST", "/own/v1", {{200, reply}});
  struct Case {
    std::string endpoint, path, bearer;
  };
  // A blank endpoint counts as none even with the custom API enabled and its own key set, so the
  // request takes the default path with the session key.
  const std::vector<Case> cases = {
      {"  ", kProxyPath, "Bearer user-key-1"},
      {chat_.url("/own/v1"), "/own/v1", "Bearer own-key-2"},
  };
  for (const auto& c : cases) {
    // Without this the second round would also count the request of the first.
    chat_.clear_log();
    write_app_json(
        {{"user_session", {{"user", {{"key", "user-key-1"}}}}},
         {"app_config", {{"apiConfig", {{"enabled", true}, {"endpoint", c.endpoint}, {"apiKey", "own-key-2"}}}}}});
    auto r = cli({"batch-add-hotwords", "-l", "en", "--input", "GPU"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto calls = chat_.log();
    ASSERT_EQ(calls.size(), 1u) << c.endpoint;
    EXPECT_EQ(calls[0].path, c.path);
    EXPECT_EQ(calls[0].header("Authorization"), c.bearer);
    // The key that does not belong to the endpoint is looked for in each header and in the body,
    // not just in Authorization.
    const std::string other = c.bearer == "Bearer user-key-1" ? "own-key-2" : "user-key-1";
    for (const auto& [k, v] : calls[0].headers) EXPECT_EQ(v.find(other), std::string::npos) << k;
    EXPECT_EQ(calls[0].body.find(other), std::string::npos);
    // Both keys contain "key-", so this one search shows that neither was printed.
    EXPECT_EQ(r.out.find("key-"), std::string::npos);
  }
}

TEST_F(ClientManage, ImportRefusals) {
  testing::write_file(hot_words_path(), "[]");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Blank input is treated like none. Lines that start with "=" have aliases but no word and yield
  // nothing. When both options are given, the unreadable file is reported although the input would
  // have been usable.
  const std::vector<Case> cases = {
      {{"-l", "zh"}, "请提供 `--file` 或 `--input`\n"},
      {{"-l", "zh", "--input", "  "}, "请提供 `--file` 或 `--input`\n"},
      {{"-l", "zh", "--input", "=x\n= y"}, "未解析到有效热词，请使用 `热词=别名1,别名2` 或多行块格式\n"},
      {{"-l", "zh", "-f", "gone.txt", "--input", "a"},
       "读取热词文件失败 gone.txt: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"batch-add-hotwords"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // A refused import leaves the word list as it was.
    EXPECT_EQ(testing::read_file(hot_words_path()), "[]");
  }
}

// Folders a user keeps where projects live, through create, list and delete:
// only a project of ours and a skeleton are touched, every other file stays
// byte for byte.
TEST_F(ClientManage, FoldersThatAreNoProjectsOfOursAreNeitherTakenNorEmptied) {
  const fs::path folder = data() / "P";
  // A record as the program writes it, with an id starting with project-. The web site's
  // project.json has a name too but no such id, and is therefore somebody else's.
  const std::string record = R"({"id": "project-7", "name": "P", "mediaFiles": []})";
  const struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool ours;
  } cases[] = {
      {"a web site",
       {{"project.json", R"({"name":"my-site","version":"1.0.0"})"},
        {"media/holiday.mp4", "holiday"},
        {"exports/final_cut.mov", "final cut"}},
       false},
      {"a project.json that is not JSON", {{"project.json", "<project/>"}, {"notes.txt", "mine"}}, false},
      {"an empty project.json", {{"project.json", ""}}, false},
      {"a project of ours the list lost", {{"project.json", record}, {"exports/a.srt", "1\n"}}, true},
      {"a skeleton", {{"cli_result.json", "{}"}, {".project.json.lock", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes app.json and the lock files as well, so no case sees the list of the one before.
    fs::remove_all(data());
    const auto lay = [&] {
      fs::remove_all(folder);
      fs::create_directories(folder);
      for (const auto& [name, bytes] : c.files) {
        fs::create_directories((folder / name).parent_path());
        testing::write_file(folder / name, bytes);
      }
    };
    // The folder's entries as listing() gives them.
    const auto of_folder = [&] {
      auto all = listing();
      // Keeps the project folder alone: commands may create lock files or change app.json beside
      // it, which is not the question here.
      std::erase_if(all, [](const auto& e) { return !e.first.starts_with("data/com.quorle/P"); });
      return all;
    };
    lay();
    if (!c.ours)  // as an earlier version that took such a folder in left the list
      write_app_json({{"project_list", {{"projects", Json::array({{{"name", "P"}, {"path", folder.string()}}})}}}});
    const auto before = of_folder();
    auto create = cli({"create-project", "-n", "P"});
    auto list = cli({"get-project-list"});
    if (!c.ours) {
      EXPECT_EQ(create.exit_code, 1);
      EXPECT_EQ(create.err, "❌ 创建项目失败: 项目已存在: " + folder.string() + "\n");
      // app.json still has the entry written above, but the list must not show a folder that is no
      // project.
      EXPECT_EQ(list.out.find(folder.string()), std::string::npos) << list.out;
      auto del = cli({"delete-project", "-n", "P"});
      EXPECT_EQ(del.exit_code, 1);
      EXPECT_EQ(del.err, "❌ 删除项目失败: 不是项目目录: " + folder.string() + "\n");
      EXPECT_EQ(of_folder(), before);
      continue;
    }
    EXPECT_EQ(create.exit_code, 0) << create.err;
    EXPECT_NE(list.out.find(folder.string()), std::string::npos) << list.out;
    if (c.files.count("project.json")) {
      // The creation takes the existing project back into the list and keeps its record byte for
      // byte.
      EXPECT_EQ(testing::read_file(folder / "project.json"), record);
    }
    auto del = cli({"delete-project", "-n", "P"});
    EXPECT_EQ(del.exit_code, 0) << del.err;
    // Everything in these two folders is the project's own, exports included, so the folder itself
    // goes.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(listed("P"), 0u);
  }
}

// What a create or delete cut short leaves, and the next run that finishes it.
TEST_F(ClientManage, InterruptedProjectRunsAreFinished) {
  const fs::path folder = data() / "P";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // relative to the folder
    std::vector<std::string> next;
    int exit_code;
    std::string err;
  };
  // The temporary file holds the first bytes of a record cut off in the middle of a write. A
  // folder with nothing else in it may be completed or removed, while one with a user's file and
  // no record is refused by both commands.
  const std::vector<Case> cases = {
      {"a temporary project.json only",
       {{".project.json.~quorle-Xy12Ab", "{\"na"}},
       {"create-project", "-n", "P"},
       0,
       ""},
      {"a temporary project.json only",
       {{".project.json.~quorle-Xy12Ab", "{\"na"}},
       {"delete-project", "-n", "P"},
       0,
       ""},
      {"project.json without a list entry",
       {{"project.json", R"({"id": "project-7", "name": "P", "mine": 1})"}},
       {"create-project", "-n", "P"},
       0,
       ""},
      {"the user's own file and no project.json",
       {{"notes.txt", "mine"}},
       {"create-project", "-n", "P"},
       1,
       "❌ 创建项目失败: 项目已存在: " + folder.string() + "\n"},
      {"the user's own file and no project.json",
       {{"notes.txt", "mine"}},
       {"delete-project", "-n", "P"},
       1,
       "❌ 删除项目失败: 不是项目目录: " + folder.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", then " + c.next[0]);
    // Leaves no app.json either, so the next command meets the folder without a list entry, as
    // after a run cut off before it wrote the list.
    fs::remove_all(data());
    fs::create_directories(folder);
    for (const auto& [name, text] : c.files) testing::write_file(folder / name, text);
    auto r = cli(c.next);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The cut-off temporary file has to be cleared by whichever command comes next.
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    if (c.next[0] == "create-project" && c.exit_code == 0) {
      EXPECT_EQ(not_whole(folder, "P"), "");
      EXPECT_EQ(listed("P"), 1u);
      if (c.files.count("project.json")) {
        // The extra key "mine" would be lost in a rewrite; completing a project must keep the
        // record it finds.
        EXPECT_EQ(testing::read_file(folder / "project.json"), c.files.at("project.json"));
      }
    }
    if (c.next[0] == "delete-project") {
      EXPECT_EQ(fs::exists(folder), c.exit_code != 0);
    }
    for (const auto& [name, text] : c.files) {
      // Dot files are the program's own and may go. The others must be unchanged wherever the
      // folder still exists, also after a refusal.
      if (!name.starts_with(".") && fs::exists(folder)) {
        EXPECT_EQ(testing::read_file(folder / name), text);
      }
    }
  }
}

// A crash at any step of create-project or delete-project (the process is
// killed before that call that changes a file) leaves a state from which the
// next delete, create and list succeed.
TEST_F(ClientManage, KilledAtAnyStepTheNextRunsSucceed) {
  const fs::path folder = data() / "P";
  const std::string exists = "❌ 创建项目失败: 项目已存在: " + folder.string() + "\n";
  for (const std::string command : {"create-project", "delete-project"}) {
    // Declared outside the inner loop because its final value, the number of steps reached, is
    // checked afterwards.
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(command + " killed at step " + std::to_string(step));
      // Stops the search if the command never gets through a run without being killed.
      ASSERT_LT(step, 300);
      if (command == "delete-project") {
        // Each round of the delete case needs a complete project to start from, as the round
        // before removed it.
        ASSERT_EQ(cli({"create-project", "-n", "P"}).exit_code, 0);
      }
      // False means that the run ended before reaching this step, so all its steps have been
      // tried.
      if (!testing::run_child_killed_at_step(cli_argv({command, "-n", "P"}), cli_options(), step)) break;

      if (command == "delete-project") {
        // Finished, unless the killed run had done all of it.
        auto again = cli({"delete-project", "-n", "P"});
        if (again.exit_code != 0) {
          // The one accepted failure: the killed run had already removed both the folder and its
          // entry.
          EXPECT_EQ(again.err, "❌ 删除项目失败: 项目目录不存在: " + folder.string() + "\n");
        }
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(listed("P"), 0u);
      }
      // Made or completed, unless the killed run had listed it whole already.
      auto create = cli({"create-project", "-n", "P"});
      if (create.exit_code != 0) {
        // For a killed creation this is the state after the list was written: whole and listed, so
        // a further creation is refused.
        EXPECT_EQ(create.err, exists);
      }
      // Checked whichever way the creation ended, so an "exists" answer for an incomplete project
      // would be caught.
      EXPECT_EQ(not_whole(folder, "P"), "");
      EXPECT_EQ(listed("P"), 1u);
      EXPECT_EQ(leftovers(), std::vector<std::string>());
      auto list = cli({"get-project-list"});
      EXPECT_EQ(list.exit_code, 0);
      EXPECT_NE(list.out.find(folder.string()), std::string::npos) << list.out;

      // Also returns to an empty start, so the next step is not tried on what this one left.
      auto remove = cli({"delete-project", "-n", "P"});
      EXPECT_EQ(remove.exit_code, 0) << remove.err;
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(listed("P"), 0u);
      // Later steps would most likely repeat the same failure, each with several more runs of the
      // program.
      if (HasFailure()) return;
    }
    // Guards the test itself: if the kill did not take hold, the loop would end early and pass
    // without testing anything.
    EXPECT_GT(step, 10) << command << " changed fewer files than it should";
    // The run that was not killed made the project.
    if (command == "create-project") {
      ASSERT_EQ(cli({"delete-project", "-n", "P"}).exit_code, 0);
    }
  }
}

TEST_F(ClientManage, ConcurrentCreationsAreAllListedAndWhole) {
  constexpr int kEach = 50;
  // Each thread starts its programs one after another, so at nearly all times two processes
  // compete for app.json.
  auto make = [&](const char* prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto r = cli({"create-project", "-n", prefix + std::to_string(i)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  };
  std::thread a(make, "A"), b(make, "B");
  a.join();
  b.join();
  // 100 entries. A program that read the list before another's write and saved it afterwards would
  // drop one.
  EXPECT_EQ(app_json()["project_list"]["projects"].size(), 2u * kEach);
  for (const char* prefix : {"A", "B"})
    for (int i = 0; i < kEach; ++i) {
      const std::string name = prefix + std::to_string(i);
      // The total alone could hide one entry lost and another doubled, so each name is counted
      // too.
      EXPECT_EQ(listed(name), 1u) << name;
      EXPECT_EQ(not_whole(data() / name, name), "") << name;
    }
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace quorle::cli
