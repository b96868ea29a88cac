// The system, file and window commands as the page calls them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "app/system_commands.h"
#include "app/window_commands.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;
using quorle::testing::write_script;

// A home and app data folder of its own, fake programs first on PATH, and a
// way to call a command and wait for its answer as text ("OK json" / "ERR text").
class ShellCommands : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, so dir_ is ready for the others. The
  // fake programs' folder comes before the old PATH: it hides real programs of the same name while
  // the rest stay reachable. Unsetting the bus address keeps the tests away from the desktop's
  // services.
  ShellCommands()
      : home_("HOME", dir_.path().string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")),
        bus_("DBUS_SESSION_BUS_ADDRESS", nullptr) {
    fs::create_directories(dir_ / "bin");
    manage_command_state(app_.state);
  }

  std::string call(const std::string& name, Json payload = Json::object()) {
    // The promise is shared because a reply handler kept in a std::function must be copyable, and
    // a promise can only be moved.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    Invoke req{name, std::move(payload), false, "main", nullptr};
    req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(dispatch_command(app_, std::move(req))) << name;
    // This waits until the reply has run, on whichever thread that happens, so callers can use a
    // command like a plain function.
    auto r = answer.get();
    return r.ok() ? "OK " + *r : "ERR " + r.error();
  }

  // A fake opener that writes its argument count and arguments, one a line.
  fs::path fake_opener(const std::string& name = "xdg-open") {
    fs::path out = dir_ / (name + ".args");
    // The count comes first so that a target split into several arguments is noticed. The script
    // writes to a temporary name and then renames it, so a reader never finds half a file. It
    // calls mv by its full path because one test leaves only the fake programs on PATH.
    write_script(dir_ / "bin" / name, "#!/bin/sh\n{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                          out.string() + ".tmp' && /bin/mv '" + out.string() + ".tmp' '" +
                                          out.string() + "'\n");
    return out;
  }
  // What the fake opener got; it runs detached, so wait for it a while.
  static std::string opened(const fs::path& out) {
    // 200 rounds of 25 ms give the opener about five seconds. The existence of the file is enough
    // to go on, since it appears complete.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return read_file(out);
  }

  // dir_ must stay first, because the variables below take their values from it. app_ comes last
  // and is destroyed while they are still set.
  TempDir dir_;
  ScopedEnv home_, data_, path_, bus_;
  AppContext app_;
};

TEST_F(ShellCommands, ConstantsOfTheBuild) {
  EXPECT_EQ(call("get_platform"), R"(OK "linux")");
  // The version is written out here, so raising the application's version means changing this line
  // too.
  EXPECT_EQ(call("get_app_version"), R"(OK "8.1.1")");
}

TEST_F(ShellCommands, HostnameFromTheEnvironmentAsIsElseTheProgram) {
  {
    ScopedEnv name("COMPUTERNAME", "  studio-7  ");
    // The variable wins over the program and is not trimmed, unlike the program's output further
    // down.
    EXPECT_EQ(call("get_hostname"), R"(OK "  studio-7  ")");
  }
  {
    ScopedEnv name("COMPUTERNAME", "");
    write_script(dir_ / "bin" / "hostname", "#!/bin/sh\necho called > '" + (dir_ / "called").string() + "'\n");
    EXPECT_EQ(call("get_hostname"), R"(OK "")");
    // A variable that is set but empty still counts as set. The script would leave this file
    // behind if it had been started.
    EXPECT_FALSE(fs::exists(dir_ / "called"));
  }
  ScopedEnv unset("COMPUTERNAME", nullptr);
  const struct {
    // The printed name is trimmed of blanks and line breaks on both sides. A program that fails
    // gives "Unknown", even if it printed something first.
    const char* script;
    const char* answer;
  } cases[] = {
      {"printf '\\n  box-1 \\t\\n'", R"(OK "box-1")"},
      {"echo partial; exit 1", R"(OK "Unknown")"},
  };
  for (const auto& c : cases) {
    write_script(dir_ / "bin" / "hostname", std::string("#!/bin/sh\n") + c.script + "\n");
    EXPECT_EQ(call("get_hostname"), c.answer) << c.script;
  }
  // The folder named here was never created, so the program cannot be started at all. That is an
  // error, while a program that runs and fails is not.
  ScopedEnv no_programs("PATH", (dir_ / "empty").string());
  EXPECT_EQ(call("get_hostname"), "ERR Failed to get hostname");
}

TEST_F(ShellCommands, OsVersionIsTheTrimmedOutputOfUname) {
  // This has to come before the loop: no fake uname exists yet, so the machine's own program
  // answers.
  auto real = call("get_os_version");
  EXPECT_TRUE(real.starts_with("OK \"Linux ")) << real;
  const struct {
    // The first script prints only when called with exactly -s -r, which pins the arguments. The
    // byte written as \377 is not valid UTF-8 and comes back as the replacement character, while
    // the blank before it stays because it is inside the text.
    const char* script;
    const char* answer;
  } cases[] = {
      {"[ \"$*\" = '-s -r' ] && printf '\\n Linux 6.1.0 \\377\\n\\n'", "OK \"Linux 6.1.0 \uFFFD\""},
      {"exit 2", R"(OK "Linux Unknown")"},
  };
  for (const auto& c : cases) {
    write_script(dir_ / "bin" / "uname", std::string("#!/bin/sh\n") + c.script + "\n");
    EXPECT_EQ(call("get_os_version"), c.answer) << c.script;
  }
  ScopedEnv no_programs("PATH", (dir_ / "empty").string());
  EXPECT_EQ(call("get_os_version"), "ERR Failed to get Linux version");
}

TEST_F(ShellCommands, FontsListTheInstalledFamilies) {
  auto r = call("get_system_fonts");
  ASSERT_TRUE(r.starts_with("OK [")) << r;
  // The test needs the DejaVu Sans family on the machine. The next check looks for the name twice
  // in a row, as a family with several styles could otherwise be listed.
  EXPECT_NE(r.find(R"("DejaVu Sans")"), std::string::npos);
  EXPECT_EQ(r.find(R"("DejaVu Sans","DejaVu Sans")"), std::string::npos);
}

TEST_F(ShellCommands, WithoutAWindowThereIsNoScreenSizeAndNothingAdapts) {
  EXPECT_EQ(call("get_screen_size"), "ERR 获取屏幕尺寸失败: 窗口系统不可用");
  EXPECT_EQ(call("adapt_window_to_screen"), "ERR Could not adapt window to screen");
  EXPECT_EQ(call("adapt_window_to_screen", {{"percentage", 0.5}}), "ERR Could not adapt window to screen");
}

TEST(SaturateU32, Table) {
  // Fractions are cut off, not rounded, so 0.99 becomes 0. Negative values and NaN also give 0,
  // and values above the range stop at 4294967295; a plain cast of those would be undefined in
  // C++.
  const struct {
    double in;
    uint32_t out;
  } cases[] = {
      {1920 * 0.9, 1728}, {1080 * 0.9, 972},           {1920.0, 1920},       {0.0, 0}, {-5.0, 0}, {0.99, 0},
      {std::nan(""), 0},  {4294967295.0, 4294967295u}, {1e300, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(saturate_u32(c.in), c.out) << c.in;
}

TEST_F(ShellCommands, DiskSpaceOfTheFolderThatHoldsTheFile) {
  ::testing::internal::CaptureStdout();
  // out.mp4 does not exist, and need not: the folder above it is measured. With an estimate of 0
  // the requirement is the margin alone, 104857600 bytes, or 100 MB of 1048576 bytes.
  auto r = call("check_disk_space", {{"filePath", (dir_ / "out.mp4").string()}, {"estimatedSize", 0u}});
  std::string printed = ::testing::internal::GetCapturedStdout();
  auto reply = json::parse(r.substr(3));
  ASSERT_TRUE(r.starts_with("OK ") && reply) << r;
  EXPECT_EQ((*reply)["required_space"], 104857600u);
  EXPECT_EQ((*reply)["required_mb"], 100u);
  EXPECT_TRUE(r.starts_with(R"(OK {"available_mb":)")) << r;  // keys in byte order
  EXPECT_EQ(printed, "💽 磁盘空间检查:\n   可用空间: " + std::to_string((*reply)["available_mb"].get<uint64_t>()) +
                         " MB\n   需要空间: 100 MB\n");

  // The first three paths have no parent folder and are refused as paths. The last has one, but it
  // does not exist, so the measuring itself fails.
  const struct {
    const char* path;
    const char* answer;
  } errors[] = {
      {"/", "ERR 无效的文件路径"},
      {"///", "ERR 无效的文件路径"},
      {"", "ERR 无效的文件路径"},
      {"/no/such/folder/out.mp4", "ERR Failed to get disk space on Linux"},
  };
  for (const auto& c : errors)
    EXPECT_EQ(call("check_disk_space", {{"filePath", c.path}, {"estimatedSize", 1u}}), c.answer) << c.path;
}

TEST(DiskSpaceCheck, Table) {
  const uint64_t margin = 104857600;
  // The comparison uses bytes, not the rounded figures: with margin + 4 both sides show 100 MB,
  // yet one byte is lacking. MB values are rounded down, so 1048575 bytes give 0. The last row
  // pins unsigned wrap-around: UINT64_MAX + 104857600 is 104857599, shown as 99.
  const struct {
    uint64_t available, estimated;
    const char* reply;
  } cases[] = {
      {margin + 5, 5,
       R"({"available_mb":100,"available_space":104857605,"required_mb":100,"required_space":104857605,"sufficient":true})"},
      {margin + 4, 5,
       R"({"available_mb":100,"available_space":104857604,"required_mb":100,"required_space":104857605,"sufficient":false})"},
      {1048575, 0,
       R"({"available_mb":0,"available_space":1048575,"required_mb":100,"required_space":104857600,"sufficient":false})"},
      {0, UINT64_MAX,
       R"({"available_mb":0,"available_space":0,"required_mb":99,"required_space":104857599,"sufficient":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(disk_space_check(c.available, c.estimated)), c.reply);
}

TEST(PathParent, Table) {
  // An empty parent and no parent are different answers: "a" lies in the current folder and gives
  // "", while the root and the empty path give nothing. Trailing and repeated slashes don't count
  // as parts, so "/a/b/" gives "/a".
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"/a/b.mp4", "/a"}, {"/a/b/", "/a"},     {"/a", "/"},          {"//a", "/"},       {"a/b", "a"},
      {"a", ""},          {"/", std::nullopt}, {"//", std::nullopt}, {"", std::nullopt}, {"a//b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_parent(c.in), c.out) << c.in;
}

TEST_F(ShellCommands, FoldersOfTheApplication) {
  std::string data = "OK \"" + (dir_ / "data" / "com.quorle").string() + "\"";
  EXPECT_EQ(call("get_app_data_dir"), data);
  EXPECT_EQ(call("get_app_data_directory"), data);
  // Asking for the path must not create the folder; the download folder below is created when
  // asked for.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "com.quorle"));

  std::string downloads = "OK \"" + (dir_ / "Downloads").string() + "\"";
  EXPECT_EQ(call("get_download_dir"), downloads);
  EXPECT_TRUE(fs::is_directory(dir_ / "Downloads"));
  write_file(dir_ / "Downloads" / "keep", "x");
  // The second call finds the folder already there and must leave its contents alone, which the
  // file "keep" shows.
  EXPECT_EQ(call("get_download_dir"), downloads);
  EXPECT_TRUE(fs::exists(dir_ / "Downloads" / "keep"));
  fs::remove_all(dir_ / "Downloads");
  write_file(dir_ / "Downloads", "a file of that name is taken as it is");
  EXPECT_EQ(call("get_download_dir"), downloads);
}

TEST_F(ShellCommands, DeleteCreateAndTest) {
  const std::string d = dir_.path().string();
  write_file(dir_ / "f.txt", "x");
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "nowhere", dir_ / "broken");
  // The order of the rows matters, since they share the folder: f.txt is seen, deleted, found
  // missing and then refused, and x/y/z is looked for after it was made. A link to nothing counts
  // as missing because the check follows links, and creating an existing folder succeeds.
  const struct {
    const char* cmd;
    std::string path;
    std::string answer;
  } cases[] = {
      {"file_exists", d + "/f.txt", "OK true"},
      {"file_exists", d + "/folder", "OK true"},
      {"file_exists", d + "/broken", "OK false"},
      {"file_exists", d + "/missing", "OK false"},
      {"file_exists", "", "OK false"},
      {"delete_file", d + "/f.txt", "OK null"},
      {"file_exists", d + "/f.txt", "OK false"},
      {"delete_file", d + "/f.txt",
       "ERR Failed to delete file " + d + "/f.txt: No such file or directory (os error 2)"},
      {"delete_file", d + "/folder", "ERR Failed to delete file " + d + "/folder: Is a directory (os error 21)"},
      {"create_dir_all", d + "/folder", "OK null"},
      {"create_dir_all", d + "/x/y/z", "OK null"},
      {"file_exists", d + "/x/y/z", "OK true"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, {{"path", c.path}}), c.answer) << c.cmd << " " << c.path;
  write_file(dir_ / "plain", "");
  auto under_file = call("create_dir_all", {{"path", d + "/plain/sub"}});
  // The start and the closing bracket are compared and the system's reason between them is left
  // open.
  EXPECT_TRUE(under_file.starts_with("ERR Failed to create directory " + d + "/plain/sub: ")) << under_file;
  EXPECT_TRUE(under_file.ends_with(")")) << under_file;
}

// A project's store in the app data folder goes with its lock file and its
// folder; a folder holding more, a link and a name that is no single folder stay.
// In the default projects folder a project's own folder has the store's name:
// its record and whatever else of a project it holds stay, all of it.
TEST_F(ShellCommands, RemoveProjectStoreTakesTheLockFileAndTheFolder) {
  const fs::path data = dir_ / "data" / "com.quorle", outside = dir_ / "outside";
  // The three folders begin alike, with a record holding just a "project" object and a lock file,
  // so what is added to them next decides their different outcomes.
  for (const char* folder : {"a_b", "temp", "with_media"}) {
    fs::create_directories(data / folder);
    write_file(data / folder / "project.json", R"({"project":{"name":"x"}})");
    write_file(data / folder / ".project.json.lock", "");
  }
  // A loose extra file keeps the folder but not the store: the answer is false, yet the record and
  // lock are removed and clip.wav is what remains. A "media" folder, added next, saves the whole
  // folder instead.
  write_file(data / "temp" / "clip.wav", "the app's own");
  fs::create_directories(data / "with_media" / "media");
  fs::create_directories(data / "realp" / "media");
  // This record has a project's fields at the top level, not under a "project" key, and for that
  // it is left in place.
  write_file(data / "realp" / "project.json", R"({"name":"realp","id":"project-1","mediaFiles":[]})");
  write_file(data / "realp" / ".project.json.lock", "");
  const auto project_before = testing::folder_contents(data / "realp");
  const auto media_before = testing::folder_contents(data / "with_media");
  fs::create_directories(data / "empty_store");
  // An empty object is accepted as a store, and the missing lock file is no obstacle, so the
  // folder goes.
  write_file(data / "empty_store" / "project.json", "{}");
  // Another program's project.json keeps its folder whole, and gets no lock
  // file of ours beside it; one it had stays.
  const struct {
    const char* folder;
    // The texts close in on the accepted form from several sides: other keys, no object, no JSON,
    // a "project" object with a further key beside it, and a "project" that is not an object.
    std::string text;
    bool readme, lock;
  } foreign[] = {
      {"manifest", R"({"name":"f7","version":"1.0.0"})", false, false},
      {"manifest_readme", R"({"name":"f7","version":"1.0.0"})", true, false},
      {"array", "[]", false, false},
      {"garbage", "garbage", true, false},
      {"page_key_and_more", R"({"project":{"name":"x"},"version":"1.0.0"})", false, false},
      {"page_key_not_a_record", R"({"project":"x"})", false, true},
      {"manifest_locked", R"({"name":"f7","version":"1.0.0"})", false, true},
  };
  std::map<std::string, std::map<std::string, std::string>> foreign_before;
  for (const auto& f : foreign) {
    fs::create_directories(data / f.folder);
    write_file(data / f.folder / "project.json", f.text);
    if (f.readme) write_file(data / f.folder / "readme.txt", "mine");
    if (f.lock) write_file(data / f.folder / ".project.json.lock", "");
    // The snapshot is taken after the optional files are written, so a later comparison notices a
    // removed lock or readme and also a newly added lock.
    foreign_before[f.folder] = testing::folder_contents(data / f.folder);
  }
  fs::create_directories(outside);
  // The same text lets empty_store be deleted, so it is the link, and not the contents, that
  // protects this folder.
  write_file(outside / "project.json", "{}");
  fs::create_symlink(outside, data / "linked");
  // a_b is listed twice because removing a store that is already gone has to succeed. The last
  // three names are refused before a path is built from them into another folder.
  const struct {
    std::string name, answer;
  } cases[] = {
      {"a_b", "OK true"},
      {"a_b", "OK true"},  // already gone
      {"temp", "OK false"},
      {"realp", "OK false"},
      {"with_media", "OK false"},
      {"empty_store", "OK true"},
      {"linked", "ERR failed to remove " + (data / "linked").string() + ": Not a directory (os error 20)"},
      {"..", "ERR invalid store folder name: .."},
      {"a/b", "ERR invalid store folder name: a/b"},
      {"", "ERR invalid store folder name: "},
  };
  for (const auto& c : cases) EXPECT_EQ(call("remove_project_store", {{"name", c.name}}), c.answer) << c.name;
  for (const auto& f : foreign) {
    EXPECT_EQ(call("remove_project_store", {{"name", f.folder}}), "OK false") << f.folder;
    EXPECT_EQ(testing::folder_contents(data / f.folder), foreign_before[f.folder]) << f.folder;
  }
  EXPECT_FALSE(fs::exists(data / "a_b"));
  EXPECT_FALSE(fs::exists(data / "empty_store"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(data / "temp")) left.insert(e.path().filename().string());
  // The set holds what is left in "temp": neither the record nor its lock file may appear in it.
  EXPECT_EQ(left, std::set<std::string>{"clip.wav"});
  EXPECT_EQ(read_file(outside / "project.json"), "{}");
  EXPECT_EQ(testing::folder_contents(data / "realp"), project_before);
  EXPECT_EQ(testing::folder_contents(data / "with_media"), media_before);
}

// The page removes only where its file plug-in may write, judged on where a
// path really leads: not through a link out of the temporary folder.
TEST_F(ShellCommands, DeleteFileStaysWhereThePageMayWrite) {
  const fs::path tmp = dir_ / "tmp", secret = dir_ / "secret";
  // Narrowing the temporary folder to tmp puts its neighbour secret outside the permitted area,
  // although both lie in the same scratch folder.
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  fs::create_directories(tmp);
  fs::create_directories(secret);
  write_file(secret / "s.txt", "keep");
  write_file(tmp / "mine.txt", "");
  // Two kinds of link are tried: a linked folder in the middle of a path leads out and is refused,
  // while a link as the last part is itself an entry of tmp and may be removed.
  fs::create_symlink(secret, tmp / "linked");
  fs::create_symlink(secret / "s.txt", tmp / "link.txt");
  const struct {
    fs::path path;
    std::string answer;
  } cases[] = {
      {tmp / "linked" / "s.txt", "ERR Failed to delete file " + (tmp / "linked" / "s.txt").string() +
                                     ": forbidden path: " + (tmp / "linked" / "s.txt").string()},
      {secret / "s.txt",
       "ERR Failed to delete file " + (secret / "s.txt").string() + ": forbidden path: " + (secret / "s.txt").string()},
      {tmp / "mine.txt", "OK null"},
      {tmp / "link.txt", "OK null"},  // the link itself, not what it names
  };
  for (const auto& c : cases) EXPECT_EQ(call("delete_file", {{"path", c.path.string()}}), c.answer) << c.path;
  // The target must survive both the refused calls and the removal of the link that named it.
  EXPECT_EQ(read_file(secret / "s.txt"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "mine.txt"));
  EXPECT_FALSE(fs::is_symlink(tmp / "link.txt"));
}

TEST_F(ShellCommands, OpenFileHandsTheTargetOverAsOneArgument) {
  auto out = fake_opener();
  // The name holds blanks, quotes and shell signs. If it went through a shell it would be split or
  // run; as a direct argument it arrives unchanged and is counted once.
  fs::path odd = dir_ / "a&b c;$(touch pwned)'\".mp4";
  EXPECT_EQ(call("open_file", {{"path", odd.string()}}), "OK null");
  EXPECT_EQ(opened(out), "1\n" + odd.string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // The old record must go before the next call, or opened would return at once with the previous
  // target.
  fs::remove(out);

  EXPECT_EQ(call("open_file", {{"path", "https://example.test/a?b=1&c=2"}}), "OK null");
  EXPECT_EQ(opened(out), "1\nhttps://example.test/a?b=1&c=2\n");
  fs::remove(out);

  // The refused targets are a relative path, something that looks like an option, a scheme outside
  // the three permitted ones and an empty text.
  for (const char* refused : {"a&b c", "-v", "javascript:alert(1)", ""})
    EXPECT_EQ(call("open_file", {{"path", refused}}),
              "ERR Failed to open file: 只能打开绝对路径或 file:、http:、https: 链接")
        << refused;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ShellCommands, OpenFileFallsBackToGioThenFails) {
  // With the inherited PATH gone, a real xdg-open cannot be found, and the command has to try gio.
  ScopedEnv only_fakes("PATH", (dir_ / "bin").string());
  auto out = fake_opener("gio");
  EXPECT_EQ(call("open_file", {{"path", "/x y"}}), "OK null");
  // gio needs the word "open" before the target, hence two arguments. The path does not exist,
  // which shows that open_file leaves that check to the opener.
  EXPECT_EQ(opened(out), "2\nopen\n/x y\n");
  fs::remove(dir_ / "bin" / "gio");
  EXPECT_EQ(call("open_file", {{"path", "/x y"}}), "ERR Failed to open file: No such file or directory (os error 2)");
}

TEST_F(ShellCommands, ShowInFolderOpensAFolderOrTheFolderOfAFile) {
  auto out = fake_opener();
  fs::create_directories(dir_ / "media dir");
  write_file(dir_ / "media dir" / "clip.mp4", "");
  fs::create_symlink(dir_ / "media dir", dir_ / "link");

  EXPECT_EQ(call("show_in_folder", {{"path", (dir_ / "missing").string()}}), "ERR 文件不存在");
  EXPECT_EQ(call("show_in_folder", {{"path", ""}}), "ERR 文件不存在");
  EXPECT_FALSE(fs::exists(out));

  // The expected path is resolved too, since the scratch folder itself may lie behind a link on
  // some machines.
  const std::string canonical = fs::canonical(dir_ / "media dir").string();
  const struct {
    fs::path path;
    std::string opened;
  } cases[] = {
      {dir_ / "media dir", canonical},
      {dir_ / "media dir" / ".." / "media dir", canonical},
      {dir_ / "media dir" / "clip.mp4", canonical},          // no file-manager service here: its folder
      {dir_ / "link", fs::canonical(dir_.path()).string()},  // a link is an item of the folder of its target
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("show_in_folder", {{"path", c.path.string()}}), "OK null") << c.path;
    EXPECT_EQ(opened(out), "1\n" + c.opened + "\n") << c.path;
    // Three of the four cases expect the same text, so a record left over from the previous case
    // would hide an opener that was not started.
    fs::remove(out);
  }
}

TEST_F(ShellCommands, ExitAppPrintsItsLineAndEndsWithCodeZero) {
  // In this style the child process runs the test program anew up to this statement, which avoids
  // forking while other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        call("exit_app");
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorle::app
