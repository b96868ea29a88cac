#include "platform/output_notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/stager.h"
#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;

// A run killed with SIGKILL right after `run`, which stages, notes and moves
// files as a run would up to that moment.
void killed_run(const std::function<void()>& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    run();
    ::kill(::getpid(), SIGKILL);
  }
  ::waitpid(child, nullptr, 0);
}

// The staged-form names in `folder`.
std::vector<fs::path> staged_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (is_staged_name(e.path().filename().string())) out.push_back(e.path());
  return out;
}

std::size_t notes_left() {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(output_notes_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The next start removes the files a killed run's note names, by their
// identity wherever in the folder they were renamed to, and only while no
// live process holds them; a live run's note and file stay.
TEST(OutputNotes, TheNextStartRemovesOnlyTheNotedFilesOfRunsThatAreGone) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  testing::write_file(dir / "elsewhere", "the user's");
  const struct {
    const char* name;
    // What happens at the staged name after the kill; its path afterwards, where the run's file should be looked for.
    std::function<fs::path(const fs::path& staged)> after;
    bool removed;
  } cases[] = {
      {"left as it was", [](const fs::path& staged) { return staged; }, true},
      {"renamed by a neighbour to a name of its own",
       [](const fs::path& staged) {
         fs::rename(staged, staged.parent_path() / "moved.mp4");
         return staged.parent_path() / "moved.mp4";
       },
       true},
      {"replaced by a link",
       [&](const fs::path& staged) {
         fs::remove(staged);
         fs::create_symlink(dir / "elsewhere", staged);
         return staged;
       },
       false},
      {"held by a process still writing", [](const fs::path& staged) { return staged; }, false},
  };
  std::vector<fs::path> left;
  for (const auto& c : cases) {
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    killed_run([&] {
      auto staged = Stager::create(folder / "clip.mp4", ".mp4");
      ::kill(::getpid(), SIGKILL);
    });
    const auto staged = staged_in(folder);
    ASSERT_EQ(staged.size(), 1u) << c.name;
    left.push_back(c.after(staged.front()));
  }
  const int holding = ::open(left[3].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holding, LOCK_EX | LOCK_NB), 0);
  // A live run of this process: its note is held.
  auto live = Stager::create(dir / "live.mp4", ".mp4");
  ASSERT_TRUE(live.ok());
  // A note cut off half way, by a writer long gone.
  testing::write_file(output_notes_dir() / "1_2_3.note", "quorle staged output 2\n1 2 3\n40\n/tm");

  EXPECT_EQ(sweep_noted_outputs(), 2);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(fs::exists(fs::symlink_status(left[i])), !cases[i].removed) << cases[i].name;
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "the user's");
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_EQ(notes_left(), 2u);  // the live run's, and the held file's for a later start
  ::close(holding);
  EXPECT_EQ(sweep_noted_outputs(), 1);
  EXPECT_FALSE(fs::exists(left[3]));
  ASSERT_TRUE(live->commit(FileMode::Document).ok());
  EXPECT_EQ(notes_left(), 0u);
  // The data folder is the default projects folder: the notes' folder goes with its last note.
  EXPECT_FALSE(fs::exists(output_notes_dir()));
}

// A run killed inside its commit, with the user's earlier file out of the
// target's name: after the next start the target is the new file or the
// earlier one, and no other name of either stays, but a second name the
// user gave the earlier file.
TEST(OutputNotes, AnEarlierFileLeftByACutOffCommitGoesOrComesBack) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const struct {
    const char* name;
    bool second_name;  // the user's own hard link "backup.mp4" to the earlier file
    // The commit's steps done by the kill: from the staged name and the earlier file's hidden one.
    std::function<void(const fs::path& staged, const fs::path& target, const fs::path& hidden)> done;
    const char* target_after;  // what the target holds after the sweep
  } cases[] = {
      {"exchanged, the earlier not yet removed", false,
       [](const fs::path& staged, const fs::path& target, const fs::path&) {
         ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE), 0);
       },
       "new"},
      {"exchanged, the earlier with a second name", true,
       [](const fs::path& staged, const fs::path& target, const fs::path&) {
         ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE), 0);
       },
       "new"},
      {"the earlier moved aside, the new not yet in", false,
       [](const fs::path&, const fs::path& target, const fs::path& hidden) { fs::rename(target, hidden); }, "earlier"},
      {"the earlier kept under a second hidden name", false,
       [](const fs::path&, const fs::path& target, const fs::path& hidden) { fs::create_hard_link(target, hidden); },
       "earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name, target = folder / "clip.mp4";
    fs::create_directories(folder);
    testing::write_file(target, "earlier");
    if (c.second_name) fs::create_hard_link(target, folder / "backup.mp4");
    killed_run([&] {
      auto staged = Stager::create(target, ".mp4");
      if (!staged || ::write(staged->fd(), "new", 3) != 3) return;
      // What the commit notes before it moves the earlier file.
      OutputNote& note = *new OutputNote;
      struct stat st;
      if (::stat(target.c_str(), &st) != 0 || !note.note(staged->path(), "clip.mp4", staged->fd()) ||
          !note.cover_also(*identity_of(AT_FDCWD, target.c_str()), st.st_nlink == 1))
        return;
      c.done(staged->path(), target, folder / ".clip.mp4.~quorle-Hidden.mp4");
      // The stager's own note goes, as a kill would leave only the one above.
      ::kill(::getpid(), SIGKILL);
    });
    sweep_noted_outputs();
    EXPECT_EQ(testing::folder_contents(folder),
              c.second_name ? (std::map<std::string, std::string>{{"clip.mp4", c.target_after}, {"backup.mp4", "earlier"}})
                            : (std::map<std::string, std::string>{{"clip.mp4", c.target_after}}));
  }
  EXPECT_EQ(notes_left(), 0u);
}

}  // namespace
}  // namespace quorle::platform
