// Burn-ins that a kill -9 cut off while ffmpeg wrote, and the real program started again:
// what the user put at an output path since (a file saved over it, or written into it) is
// theirs and stays; only the output nobody touched since goes, with its mark.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "batch/unfinished_burns.h"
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
  const fs::path data = dir / "data", marks = data / "com.quorle" / "unfinished-burns", source = dir / "source.mp4";
  quorle::testing::make_test_video(source, {.seconds = 120, .width = 320, .height = 240});
  const std::vector<fs::path> outputs = {dir / "replaced.mp4", dir / "rewritten.mp4", dir / "untouched.mp4"};
  std::vector<pid_t> burns;
  for (const auto& out : outputs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      quorle::batch::BurnMark writing(marks, out.string());
      (void)quorle::media::burn_subtitle_single(source.string(), "1\n00:00:00,000 --> 00:02:00,000\nline\n\n",
                                                out.string(), std::nullopt, {});
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    burns.push_back(pid);
  }
  auto written = [](const fs::path& f) {
    std::error_code ec;
    return fs::file_size(f, ec) >= 64 * 1024 && !ec;
  };
  for (int i = 0; i < 6000 && !std::all_of(outputs.begin(), outputs.end(), written); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (pid_t pid : burns) ::kill(pid, SIGKILL);
  for (pid_t pid : burns) ::waitpid(pid, nullptr, 0);
  for (const auto& out : outputs) ASSERT_TRUE(written(out)) << out << ": ffmpeg wrote too little to test";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ffmpeg ends with its parent
  const auto cut_off_size = fs::file_size(outputs[1]);

  // A user's file saved over the output (a new file renamed into place) at once...
  write_file(dir / "saved.tmp", "the user's own video");
  fs::rename(dir / "saved.tmp", outputs[0]);
  // ...and one written into the old file, larger than the burn left it, later on.
  std::this_thread::sleep_for(quorle::batch::kBurnWriteGrace + std::chrono::milliseconds(300));
  const std::string rewritten(cut_off_size + 1000, 'u');
  write_file(outputs[1], rewritten);

  quorle::testing::ChildOptions options;
  options.set_env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + (dir / "home").string()};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = quorle::testing::run_child({QUORLE_BINARY_DIR "/app/quorle", "installed-models"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[batch_synthesis] removed the unfinished output " + outputs[2].string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(outputs[0]), "the user's own video");
  EXPECT_EQ(read_file(outputs[1]), rewritten);
  EXPECT_FALSE(fs::exists(outputs[2]));
  EXPECT_TRUE(fs::is_empty(marks));
}

}  // namespace
