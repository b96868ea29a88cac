// A write of a file the user named, killed with SIGKILL before any of its
// calls that change a file, in a folder others may write to: the target is
// the earlier file or the new one, whole, and once the next start of the
// program has swept, nothing else of the write is left in the folder (also
// when the kill came between the commit's exchange and the removal of the
// earlier file, which then lies under the staged name).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using quorle::json::Json;
using quorle::testing::folder_contents;

constexpr unsigned kUser = 4242;

class KilledCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    fs::create_directories(home_ / "tmp");
    fs::create_directories(out_.parent_path());
    for (const auto& e : fs::recursive_directory_iterator(home_)) ASSERT_EQ(::chown(e.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(home_.c_str(), kUser, kUser), 0);
  }

  // `program` run as the user, with its own home, data and temporary folders.
  std::vector<std::string> as_user(std::vector<std::string> program) const {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }
  quorle::testing::ChildOptions options() const {
    quorle::testing::ChildOptions o;
    o.set_env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                 "TMPDIR=" + (home_ / "tmp").string()};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.timeout = std::chrono::seconds(30);
    return o;
  }

  quorle::testing::TempDir tmp_;
  const fs::path home_ = tmp_ / "home", out_ = home_ / "Desktop" / "out";
};

TEST_F(KilledCommits, AKillAtAnyStepLeavesTheEarlierOrTheNewFileAndTheNextStartTheRest) {
  const fs::path project = out_ / "proj";
  const struct {
    const char* name;
    fs::path target;
    std::string earlier;
    std::vector<std::string> write;
  } writers[] = {
      {"the page's text write",
       out_ / "clip.srt",
       "the earlier output",
       {QDEV_PROGRAM, "invoke", "plugin:fs|write_text_file",
        quorle::json::dump(Json{{"path", (out_ / "clip.srt").string()}, {"data", "the new output"}})}},
      {"a project save",
       project / "project.json",
       R"({"name":"proj","mediaFiles":[]})",
       {QDEV_PROGRAM, "invoke", "save_project_changes",
        quorle::json::dump(Json{{"projectDir", project.string()}, {"changes", {{"set", {{"name", "renamed"}}}}}})}},
  };
  const struct {
    const char* name;
    mode_t mode;
  } folders[] = {{"open to all", 0777}, {"a group's", 02775}};
  const std::vector<std::string> next_start = {QUORLE_BINARY_DIR "/app/quorle", "installed-models"};
  for (const auto& folder : folders) {
    for (const auto& w : writers) {
      const fs::path dir = w.target.parent_path();
      const auto reset = [&] {
        fs::remove_all(out_);
        fs::create_directories(dir);
        for (const fs::path& d : {out_, dir}) {
          ASSERT_EQ(::chown(d.c_str(), kUser, 65534), 0);
          ASSERT_EQ(::chmod(d.c_str(), folder.mode), 0);
        }
        quorle::testing::write_file(w.target, w.earlier);
        ASSERT_EQ(::chown(w.target.c_str(), kUser, kUser), 0);
      };
      // What the whole write leaves.
      reset();
      const auto whole = quorle::testing::run_child(as_user(w.write), options());
      ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
      ASSERT_NE(whole.out.find("OK"), std::string::npos) << whole.out;
      const auto done = folder_contents(dir);
      ASSERT_NE(done.at(w.target.filename().string()), w.earlier);
      for (int step = 1;; ++step) {
        SCOPED_TRACE(std::string(folder.name) + ", " + w.name + ", killed at step " + std::to_string(step));
        ASSERT_LT(step, 400);
        reset();
        auto before = folder_contents(dir);
        if (!quorle::testing::run_child_killed_at_step(as_user(w.write), options(), step)) break;
        const auto started = quorle::testing::run_child(as_user(next_start), options());
        EXPECT_EQ(started.exit_code, 0) << started.out << started.err;
        auto after = folder_contents(dir);
        // The lock a save takes stays beside its project, as after a whole save.
        if (done.contains(".project.json.lock") && after.contains(".project.json.lock"))
          before[".project.json.lock"] = after[".project.json.lock"];
        EXPECT_TRUE(after == before || after == done) << [&] {
          std::string listed;
          for (const auto& [name, bytes] : after) listed += name + ": " + bytes + "\n";
          return listed;
        }();
        struct stat st {};
        ASSERT_EQ(::lstat(w.target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kUser);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
