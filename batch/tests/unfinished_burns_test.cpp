#include "batch/unfinished_burns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "batch/task_store.h"
#include "media/burn_in.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace quorle::batch {
namespace {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::TempDir;
using quorle::testing::write_file;

// A program that marks `outputs`, writes over those named in `written`, and
// runs until it is killed.
pid_t burning_program(const fs::path& folder, const std::vector<fs::path>& outputs,
                      const std::vector<fs::path>& written, const fs::path& ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& o : outputs) new BurnMark(folder, o.string());
  for (const auto& o : written) write_file(o, "half a video");
  write_file(ready, "");
  for (;;) ::pause();
}

void wait_for(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(BurnMarks, OnlyTheOutputOfABurnCutOffMidWriteIsRemoved) {
  TempDir dir;
  const fs::path marks = dir / "marks", half = dir / "half.mp4", old = dir / "old.mp4", done = dir / "done.mp4",
                 live = dir / "live.mp4";
  write_file(old, "the user's earlier video");  // marked, but the program ended before ffmpeg reached it
  const pid_t program = burning_program(marks, {half, old}, {half}, dir / "ready");
  ASSERT_GT(program, 0);
  wait_for(dir / "ready");

  // While that program runs, its outputs are its own.
  EXPECT_TRUE(remove_cut_off_burns(marks).empty());
  EXPECT_TRUE(fs::exists(half));
  {
    BurnMark finished(marks, done.string());
    write_file(done, "a whole video");
  }
  BurnMark running(marks, live.string());
  write_file(live, "being written");

  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_EQ(remove_cut_off_burns(marks), std::vector<std::string>{half.string()});
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(read_file(old), "the user's earlier video");
  EXPECT_EQ(read_file(done), "a whole video");
  EXPECT_EQ(read_file(live), "being written");
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(marks)) ++left;
  EXPECT_EQ(left, 1u);  // the running burn's mark only
}

BatchTasks tasks_marking_in(const fs::path& marks) {
  return BatchTasks({[](const std::string&) -> Result<Json> { return Json(); },
                     [](const std::string&, const Json&) -> std::optional<StorageError> { return std::nullopt; },
                     [=] { return marks; }},
                    [] { return std::string("2026-01-01T00:00:00+00:00"); });
}

// The restarted program's look at the burn-in queue is what clears them.
TEST(BurnMarks, TheBurnInReadClearsWhatAnEndedProgramLeft) {
  TempDir dir;
  const fs::path marks = dir / "marks", half = dir / "half.mp4";
  const pid_t program = burning_program(marks, {half}, {half}, dir / "ready");
  ASSERT_GT(program, 0);
  wait_for(dir / "ready");
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_TRUE(fs::exists(half));
  auto tasks = tasks_marking_in(marks);
  ASSERT_TRUE(tasks.current_synthesis().ok());
  EXPECT_FALSE(fs::exists(half));
}

// Real burns cut off by kill -9 while ffmpeg writes; what the user puts at an
// output path afterwards, by a new file or by writing over the old one, is
// theirs, and only the output nobody touched since goes at the next start.
TEST(BurnMarks, TheStartRemovesOnlyWhatACutOffBurnWrote) {
  TempDir dir;
  const fs::path marks = dir / "marks", source = dir / "source.mp4";
  quorle::testing::make_test_video(source, {.seconds = 120, .width = 320, .height = 240});
  const std::vector<fs::path> outputs = {dir / "replaced.mp4", dir / "rewritten.mp4", dir / "untouched.mp4"};
  std::vector<pid_t> burns;
  for (const auto& out : outputs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      BurnMark writing(marks, out.string());
      (void)media::burn_subtitle_single(source.string(), "1\n00:00:00,000 --> 00:02:00,000\nline\n\n", out.string(),
                                        std::nullopt, {});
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
  std::this_thread::sleep_for(kBurnWriteGrace + std::chrono::milliseconds(300));
  const std::string rewritten(cut_off_size + 1000, 'u');
  write_file(outputs[1], rewritten);

  auto tasks = tasks_marking_in(marks);
  tasks.clear_cut_off_burns();
  EXPECT_EQ(read_file(outputs[0]), "the user's own video");
  EXPECT_EQ(read_file(outputs[1]), rewritten);
  EXPECT_FALSE(fs::exists(outputs[2]));
  EXPECT_TRUE(fs::is_empty(marks));
}

}  // namespace
}  // namespace quorle::batch
