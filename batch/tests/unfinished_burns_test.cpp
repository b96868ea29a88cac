#include "batch/unfinished_burns.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "batch/task_store.h"
#include "testing/fixtures.h"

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

// A user's copy over a cut-off output keeps the old modification time
// (`cp --preserve=timestamps`), but not the old change time: it stays, while
// the untouched cut-off output beside it goes.
TEST(BurnMarks, ACopyOverACutOffOutputWithItsOldTimesStays) {
  TempDir dir;
  const fs::path marks = dir / "marks", copied = dir / "copied.mp4", untouched = dir / "untouched.mp4",
                 big = dir / "big.mp4";
  const pid_t program = burning_program(marks, {copied, untouched}, {copied, untouched}, dir / "ready");
  ASSERT_GT(program, 0);
  wait_for(dir / "ready");
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  write_file(big, "the user's own much longer video");
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
  // Past the time the burn could still have written, the user copies over it.
  std::this_thread::sleep_for(kBurnWriteGrace + std::chrono::milliseconds(200));
  quorle::testing::run_tool("cp", {"--preserve=timestamps", big.string(), copied.string()});
  ASSERT_EQ(fs::last_write_time(copied), fs::last_write_time(big));

  EXPECT_EQ(remove_cut_off_burns(marks), std::vector<std::string>{untouched.string()});
  EXPECT_EQ(read_file(copied), "the user's own much longer video");
  EXPECT_FALSE(fs::exists(untouched));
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
  BatchTasks tasks({[](const std::string&) -> Result<Json> { return Json(); },
                    [](const std::string&, const Json&) -> std::optional<StorageError> { return std::nullopt; },
                    [&] { return marks; }},
                   [] { return std::string("2026-01-01T00:00:00+00:00"); });
  ASSERT_TRUE(tasks.current_synthesis().ok());
  EXPECT_FALSE(fs::exists(half));
}

}  // namespace
}  // namespace quorle::batch
