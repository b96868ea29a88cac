/*
 * Exercises the JSON settings files in the application data folder, mainly app.json, through the
 * whole-file, model-folder and key-value writers that share it. The fixture points XDG_DATA_HOME
 * at a new temporary folder, and the tests plant files there, call the store and compare the bytes
 * or the parsed document. Two rules run through them: a writer keeps the keys it was not asked to
 * change, unless it replaces the whole document, and a file that cannot be parsed is reported and
 * left alone. The last tests read the API token and the transcript options from the same folder.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;

// Each case gets its own application data folder.
class SettingsStore : public ::testing::Test {
 protected:
  // Creates only the root. The application folder below it is left out so that tests can see
  // whether the store creates it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorle-settings-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, which is why the template is
    // a modifiable string.
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    dir_ = root_ / "com.quorle";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Plants a file directly, bypassing the store, so that broken content can be set up.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // Keeps the permission bits only; st_mode also carries the file type.
    return st.st_mode & 0777;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(SettingsStore, MissingFileReadsAsEmptyObject) {
  auto v = read_app_json();
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, Json::object());
  EXPECT_FALSE(fs::exists(dir_));  // reading creates nothing
}

TEST_F(SettingsStore, UnreadableOrBrokenFileIsReportedAndKept) {
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"", "解析 app.json 文件失败: EOF while parsing a value at line 1 column 0。请确保文件是有效的 JSON 格式"},
      {"{\"a\": ",
       "解析 app.json 文件失败: EOF while parsing a value at line 1 column 6。请确保文件是有效的 JSON 格式"},
  };
  // The column in the message is the number of characters read before the end: 0 for the empty
  // file, 6 for the cut-off object.
  for (const auto& c : cases) {
    put("app.json", c.content);
    auto v = read_app_json();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), c.error);
    // Neither the model-folder update nor a key-value write may replace it.
    auto w = write_app_json("/models");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.error);
    auto f = settings_file("app.json");
    EXPECT_FALSE(f->set("k", 1).ok());
    EXPECT_EQ(slurp("app.json"), c.content);
  }

  // A folder in the file's place cannot be read.
  fs::remove(dir_ / "app.json");
  // The name must be free first, since a directory cannot be created over a regular file.
  fs::create_directories(dir_ / "app.json");
  auto v = read_app_json();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(),
            "读取 app.json 文件失败: Is a directory (os error 21)。文件路径: " + (dir_ / "app.json").string());
}

// A named pipe in a store file's place is refused at once, with a reason,
// by the settings reader and by the page's store reader alike.
TEST_F(SettingsStore, ANamedPipeInPlaceOfAFileIsRefusedAtOnce) {
  fs::create_directories(dir_);
  for (const auto links : {SettingsFile::Links::Follow, SettingsFile::Links::Refuse}) {
    // Clears the previous round's pipe, because mkfifo fails on an existing name. In the first
    // round there is nothing to remove, which is no error.
    fs::remove(dir_ / "store.json");
    ASSERT_EQ(::mkfifo((dir_ / "store.json").c_str(), 0600), 0);
    // A plain blocking open of a pipe for reading waits until a writer appears, and none ever does
    // here. The refusal therefore has to come from checking the file type.
    const auto start = std::chrono::steady_clock::now();
    SettingsFile file(dir_ / "store.json", links);
    auto got = file.get("k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "无法读取 " + (dir_ / "store.json").string() + ": 不是普通文件");
    EXPECT_FALSE(file.set("k", 1).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

TEST_F(SettingsStore, SaveWritesSortedIndentedPrivateFile) {
  // "b" comes before "a" and "d" before "c" in the input, so the expected text shows sorting at
  // both levels.
  auto doc = json::parse(R"({"b": true, "a": {"d": [1, 2.5], "c": null}, "models_dir_path": "/old"})");
  ASSERT_TRUE(set_app_json_data(*doc).ok());
  EXPECT_EQ(slurp("app.json"),
            "{\n  \"a\": {\n    \"c\": null,\n    \"d\": [\n      1,\n      2.5\n    ]\n  },\n  \"b\": true,\n"
            "  \"models_dir_path\": \"/old\"\n}");
  EXPECT_EQ(mode(dir_ / "app.json"), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);

  // The front end's document replaces the whole file: a key it leaves out is gone.
  ASSERT_TRUE(set_app_json_data(Json{{"b", 1}}).ok());
  EXPECT_EQ(*read_app_json(), (Json{{"b", 1}}));
  // A value that is no object is refused and the file stays as it was.
  for (const Json& bad : {Json::array(), Json(nullptr), Json("x"), Json(1)}) {
    auto r = set_app_json_data(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "app.json 数据必须是 JSON 对象");
    EXPECT_EQ(*read_app_json(), (Json{{"b", 1}}));
  }
  // No temporary files are left behind; the writers' lock file stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".app.json.lock", "app.json"}));
}

TEST_F(SettingsStore, ModelFolderUpdateKeepsOtherKeysAndRefusesNonObjects) {
  ASSERT_TRUE(write_app_json("/first").ok());  // creates the file
  EXPECT_EQ(*read_app_json(), (Json{{"models_dir_path", "/first"}}));
  ASSERT_TRUE(set_app_json_data(Json{{"app_config", {{"currentProject", "/p"}}}, {"models_dir_path", "/x"}}).ok());
  ASSERT_TRUE(write_app_json("/models/new").ok());
  EXPECT_EQ(*read_app_json(), (Json{{"app_config", {{"currentProject", "/p"}}}, {"models_dir_path", "/models/new"}}));

  // This parses, unlike the broken files above, but has no keys to update. It gets its own error
  // text and is not replaced by an object.
  put("app.json", "[]");
  auto w = write_app_json("/m");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "app.json 数据格式异常");
  EXPECT_EQ(slurp("app.json"), "[]");
}

// The old key-value store saved a cached copy over the file and reverted
// settings that other writers had stored meanwhile.
TEST_F(SettingsStore, KeyValueWritesKeepKeysOfOtherWriters) {
  auto kv = settings_file("app.json");
  ASSERT_TRUE(kv.ok());
  ASSERT_TRUE(kv->set("batch_transcription_task", Json{{"id", "t1"}}).ok());
  ASSERT_TRUE(write_app_json("/models").ok());
  // The handle was opened before the model folder was written, yet sees it: get must not answer
  // from a copy taken earlier.
  EXPECT_EQ(*kv->get("models_dir_path"), "/models");
  // Setting null stores the key with a null value; only remove takes a key out. The document below
  // shows both results.
  ASSERT_TRUE(kv->set("batch_translation_task", nullptr).ok());
  ASSERT_TRUE(kv->remove("batch_transcription_task").ok());
  EXPECT_EQ(*read_app_json(), (Json{{"batch_translation_task", nullptr}, {"models_dir_path", "/models"}}));
  // A missing key is a successful read of null, not an error.
  EXPECT_EQ(*kv->get("absent"), Json());

  // The name must stay within the data folder, so one that climbs out of it is refused, as is an
  // empty one.
  EXPECT_FALSE(settings_file("../app.json").ok());
  EXPECT_FALSE(settings_file("").ok());
}

TEST_F(SettingsStore, RacingWritersLoseNothingAndNeverLeaveAPartialFile) {
  // The long value makes each rewrite larger, giving the reader more chance to catch a partly
  // written file.
  ASSERT_TRUE(set_app_json_data(Json{{"start", std::string(4096, 'x')}}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!stop) {
      if (!read_app_json().ok()) ++broken;
    }
  });

  constexpr int kThreads = 4, kProcesses = 3, kKeys = 25;
  // Opens its own handle for each writer and stops at the first failed write. The prefixes, such
  // as "p0-" and "t0-", keep the writers' keys apart, so a missing key can only be a lost write.
  auto writer = [](const std::string& prefix) {
    auto kv = settings_file("app.json");
    for (int i = 0; i < kKeys; ++i)
      if (!kv->set(prefix + std::to_string(i), i).ok()) return false;
    return true;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    // The child has its own copy of the counters, so it reports through its exit status. _exit
    // keeps it from running the test program's exit handlers.
    if (pid == 0) ::_exit(writer(std::string("p").append(std::to_string(p)).append("-")) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (!writer(std::string("t").append(std::to_string(t)).append("-"))) ++failed;
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as a failure too, as it has no exit status to trust.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Set only after the threads and processes have finished, so the reader overlaps all their
  // writes.
  stop = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(broken, 0);
  auto doc = read_app_json();
  ASSERT_TRUE(doc.ok());
  // The "start" key plus 25 keys from each of 7 writers: 1 + 7 * 25 = 176.
  EXPECT_EQ(doc->size(), 1u + (kThreads + kProcesses) * kKeys);
}

TEST_F(SettingsStore, TokenComesFromArgumentOrStoredSession) {
  // A token of nothing but white space counts as absent and sends the lookup to store.json. Any
  // other token is returned as it is, outer spaces included, and the same holds for the stored
  // key. A missing file, an unusable key and broken JSON each give a different error.
  struct Case {
    const char* token;
    const char* store;  // null: no store.json
    bool ok;
    const char* out;
  } cases[] = {
      {" tok ", nullptr, true, " tok "},
      {"   ", nullptr, false, "No API token provided and user session not found"},
      {"", R"({"USER_SESSION": {"user": {"key": "k-1"}}})", true, "k-1"},
      {"\t", R"({"USER_SESSION": {"user": {"key": " k-2 "}}})", true, " k-2 "},
      {"", R"({"USER_SESSION": {"user": {"key": "  "}}})", false, "No valid API token in user session"},
      {"", R"({"USER_SESSION": {"user": {"key": 7}}})", false, "No valid API token in user session"},
      {"", R"({"USER_SESSION": {"user": null}})", false, "No valid API token in user session"},
      {"", R"({})", false, "No valid API token in user session"},
      {"", "{", false, "Failed to parse store file: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's store.json, which would otherwise answer for a case that has
    // none.
    fs::remove_all(dir_);
    if (c.store) put("store.json", c.store);
    auto r = read_store_file(c.token);
    ASSERT_EQ(r.ok(), c.ok) << c.token << " / " << (c.store ? c.store : "none");
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out);
  }
}

TEST_F(SettingsStore, TranscriptFormatOptionsFromAppJson) {
  EXPECT_FALSE(read_transcript_format_options());  // no file
  put("app.json", R"({"appConfig":{"transcription":{"plyingupGapMs":300}}})");
  EXPECT_EQ(read_transcript_format_options(), Json::parse(R"({"plyingupGapMs":300})"));
  // Both spellings of the section are accepted, and an empty "appConfig" does not hide the options
  // under "app_config".
  put("app.json", R"({"app_config":{"transcription":{"removeInterjections":false}},"appConfig":{}})");
  EXPECT_EQ(read_transcript_format_options(), Json::parse(R"({"removeInterjections":false})"));
  put("app.json", "{broken");
  // Broken JSON gives no options, just as a missing file does; unlike read_app_json, the caller
  // gets no reason.
  EXPECT_FALSE(read_transcript_format_options());
}

}  // namespace
}  // namespace quorle::platform
