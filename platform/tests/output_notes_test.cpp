#include "platform/output_notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;

// A staged output noted as a run notes it, by a child killed with SIGKILL
// right after: what it leaves is the file and its note. Its path.
fs::path staged_by_a_killed_run(const fs::path& target) {
  int named[2];
  if (::pipe(named) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    OutputNote note;
    std::string temp;
    const int fd = create_staged_output(target, 0600, temp,
                                        [&](const std::string& name, int held) { return note.note(name, held); });
    if (fd >= 0) (void)!::write(named[1], temp.data(), temp.size());
    ::kill(::getpid(), SIGKILL);
  }
  ::close(named[1]);
  std::string temp;
  char buf[4096];
  for (ssize_t n; (n = ::read(named[0], buf, sizeof buf)) > 0;) temp.append(buf, std::size_t(n));
  ::close(named[0]);
  ::waitpid(child, nullptr, 0);
  return temp;
}

std::size_t notes_left() {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(output_notes_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The next start removes what a killed run's note names, and only when the
// name still leads to that file, a regular one nobody holds; a live run's
// note and file stay.
TEST(OutputNotes, TheNextStartRemovesOnlyTheNotedFilesOfRunsThatAreGone) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const struct {
    const char* name;
    // What happens at the staged name after the kill; true when the file should go.
    std::function<void(const fs::path& staged)> after;
    bool removed;
  } cases[] = {
      {"left as it was", [](const fs::path&) {}, true},
      {"replaced by another file",
       [](const fs::path& staged) {
         fs::remove(staged);
         testing::write_file(staged, "the user's");
       },
       false},
      {"replaced by a link",
       [&](const fs::path& staged) {
         fs::remove(staged);
         fs::create_symlink(dir / "elsewhere", staged);
       },
       false},
      {"held by a process still writing", [](const fs::path&) {}, false},
  };
  testing::write_file(dir / "elsewhere", "the user's");
  std::vector<fs::path> staged;
  for (const auto& c : cases) {
    staged.push_back(staged_by_a_killed_run(dir / (std::string(c.name) + ".mp4")));
    ASSERT_TRUE(fs::exists(fs::symlink_status(staged.back()))) << c.name;
    c.after(staged.back());
  }
  const int holding = ::open(staged[3].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holding, LOCK_EX | LOCK_NB), 0);
  // A live run of this process: its note is held.
  OutputNote live_note;
  std::string live;
  const int live_fd = create_staged_output(
      dir / "live.mp4", 0600, live, [&](const std::string& name, int held) { return live_note.note(name, held); });
  ASSERT_GE(live_fd, 0);
  // A note cut off half way, by a writer long gone.
  testing::write_file(output_notes_dir() / "1_2_3.note", "quorle staged output\n1 2 3 40\n/tm");

  EXPECT_EQ(sweep_noted_outputs(), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(fs::exists(fs::symlink_status(staged[i])), !cases[i].removed) << cases[i].name;
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "the user's");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(notes_left(), 2u);  // the live run's, and the held file's for a later start
  ::close(holding);
  EXPECT_EQ(sweep_noted_outputs(), 1);
  EXPECT_FALSE(fs::exists(staged[3]));
  live_note.drop();
  EXPECT_EQ(notes_left(), 0u);
  // The data folder is the default projects folder: the notes' folder goes with its last note.
  EXPECT_FALSE(fs::exists(output_notes_dir()));
  EXPECT_TRUE(fs::exists(live));
  ::close(live_fd);
}

}  // namespace
}  // namespace quorle::platform
