// Burn-ins that a kill -9 cut off while ffmpeg wrote, and the real program started again:
// ffmpeg writes a temporary file beside the output, so the earlier outputs stay as they
// were; of the temporary files, what was put at such a path since (a file saved over it,
// or written into it) stays, and only the one nobody touched since goes, with its mark.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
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
  for (const auto& out : outputs) write_file(out, "the earlier burn of " + out.filename().string());
  std::vector<pid_t> burns;
  for (const auto& out : outputs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::optional<quorle::batch::BurnMark> writing;
      (void)quorle::media::burn_subtitle_single(source.string(), "1\n00:00:00,000 --> 00:02:00,000\nline\n\n",
                                                out.string(), std::nullopt, {},
                                                [&](const std::string& temp) { writing.emplace(marks, temp); });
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
  const auto cut_off_size = fs::file_size(temps[1]);

  // A user's file saved over the output (a new file renamed into place) at once...
  write_file(dir / "saved.tmp", "the user's own video");
  fs::rename(dir / "saved.tmp", temps[0]);
  // ...and one written into the old file, larger than the burn left it, later on.
  std::this_thread::sleep_for(quorle::batch::kBurnWriteGrace + std::chrono::milliseconds(300));
  const std::string rewritten(cut_off_size + 1000, 'u');
  write_file(temps[1], rewritten);

  quorle::testing::ChildOptions options;
  options.set_env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + (dir / "home").string()};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = quorle::testing::run_child({QUORLE_BINARY_DIR "/app/quorle", "installed-models"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[batch_synthesis] removed the unfinished output " + temps[2].string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(temps[0]), "the user's own video");
  EXPECT_EQ(read_file(temps[1]), rewritten);
  EXPECT_FALSE(fs::exists(temps[2]));
  for (const auto& out : outputs) EXPECT_EQ(read_file(out), "the earlier burn of " + out.filename().string());
  EXPECT_TRUE(fs::is_empty(marks));
}

}  // namespace
