// Burn-ins that a kill -9 cut off while ffmpeg wrote, and the real program started again:
// ffmpeg writes a staged file beside the output, so the earlier outputs stay as they
// were; the start sweeps the staged files by their notes, and a file the user saved at
// such a name since, which is not the noted file, stays.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "media/burn_in.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::write_file;

TEST(CutOffBurns, TheStartRemovesOnlyWhatACutOffBurnWrote) {
  quorle::testing::TempDir dir;
  const fs::path data = dir / "data", notes = data / "com.quorle" / "staged-outputs", source = dir / "source.mp4";
  quorle::testing::make_test_video(source, {.seconds = 120, .width = 320, .height = 240});
  const std::vector<fs::path> outputs = {dir / "replaced.mp4", dir / "untouched.mp4"};
  for (const auto& out : outputs) write_file(out, "the earlier burn of " + out.filename().string());
  std::vector<pid_t> burns;
  for (const auto& out : outputs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);  // the notes the restart reads
      (void)quorle::media::burn_subtitle_single(source.string(), "1\n00:00:00,000 --> 00:02:00,000\nline\n\n",
                                                out.string(), std::nullopt, {});
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    burns.push_back(pid);
  }
  // The file ffmpeg writes for `out`: ".<name>.~quorle-XXXXXX.mp4" beside it.
  auto temp_of = [&](const fs::path& out) {
    const std::string head = std::string(".").append(out.filename().string()).append(".");
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(head)) return e.path();
    return fs::path();
  };
  auto written = [&](const fs::path& out) {
    std::error_code ec;
    const fs::path temp = temp_of(out);
    return !temp.empty() && fs::file_size(temp, ec) >= 64 * 1024 && !ec;
  };
  for (int i = 0; i < 6000 && !std::all_of(outputs.begin(), outputs.end(), written); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (pid_t pid : burns) ::kill(pid, SIGKILL);
  for (pid_t pid : burns) ::waitpid(pid, nullptr, 0);
  for (const auto& out : outputs) ASSERT_TRUE(written(out)) << out << ": ffmpeg wrote too little to test";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ffmpeg ends with its parent
  std::vector<fs::path> temps;
  for (const auto& out : outputs) temps.push_back(temp_of(out));

  // A user's file saved over one staged name (a new file renamed into place).
  write_file(dir / "saved.tmp", "the user's own video");
  fs::rename(dir / "saved.tmp", temps[0]);

  quorle::testing::ChildOptions options;
  options.set_env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + (dir / "home").string()};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = quorle::testing::run_child({QUORLE_BINARY_DIR "/app/quorle", "installed-models"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(temps[0]), "the user's own video");
  EXPECT_FALSE(fs::exists(temps[1]));
  for (const auto& out : outputs) EXPECT_EQ(read_file(out), "the earlier burn of " + out.filename().string());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(notes, ec) || !fs::exists(notes)) << "a note stayed after the start's sweep";
}

}  // namespace
