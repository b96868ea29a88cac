// Files beside what the window writes that look like its temporary files, or
// carry their mark, but are not a cut-off write's of its own: a save, a burn
// and an extraction take only what their own killed writers left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "projects/audio_extraction.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// A child process that holds `file` locked the way `how` locks it, until killed.
struct LockHolder {
  // Stays -1 when the pipe or the fork fails, which tells the destructor there is no child.
  pid_t pid = -1;
  // A separate process is needed because a POSIX lock never conflicts with its own process. The
  // constructor waits for the child's byte on the pipe, so the lock is already held when the
  // caller goes on.
  LockHolder(const fs::path& file, bool posix) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      // A length of 0 locks from the offset to the end of the file, however far it grows; lockf
      // needs a descriptor open for writing.
      const bool held = posix ? ::lockf(fd, F_LOCK, 0) == 0 : ::flock(fd, LOCK_EX) == 0;
      (void)!::write(ready[1], held ? "y" : "n", 1);
      ::pause();
      ::_exit(0);
    }
    char answer = 'n';
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(answer, 'y') << file;
  }
  ~LockHolder() {
    // Without this check, kill(-1) would signal every process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

struct OwnTemporaries : ::testing::Test {
  // Must stay the first member: the environment overrides below are initialised from its path.
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  AppContext app;
  void SetUp() override { manage_command_state(app.state); }
};

TEST_F(OwnTemporaries, AWriteTakesOnlyItsOwnCutOffFiles) {
  const fs::path project = dir / "proj", media = dir / "media", video = dir / "clip.mp4";
  fs::create_directories(project);
  fs::create_directories(media);
  testing::write_file(project / "project.json", R"({"name":"proj","mediaFiles":[]})");
  testing::make_test_video(video, {.seconds = 1, .width = 64, .height = 48});
  // Asking the projects code for the name keeps the planted files beside the name it gives this
  // video.
  const std::string wav = projects::extraction_wav_file_name(video.string(), "clip");
  const struct {
    const char* name;
    fs::path folder;
    std::string target;
    std::string extension;  // of the staged name: ffmpeg's outputs keep their target's
    std::function<std::string()> write;
  } writes[] = {
      {"save", project, "project.json", "",
       [&] {
         return call_command(app, "save_project_changes",
                             {{"projectDir", project.string()}, {"changes", {{"set", {{"name", "proj"}}}}}});
       }},
      {"burn", media, "out.mp4", ".mp4",
       [&] {
         return call_command(app, "burn_subtitles",
                             {{"videoPath", video.string()},
                              {"srtContent", "1\n00:00:00,000 --> 00:00:01,000\nline\n\n"},
                              {"outputPath", (media / "out.mp4").string()}});
       }},
      {"extraction", media, wav, ".wav",
       [&] {
         return call_command(app, "extract_audio_from_video_command",
                             {{"videoPath", video.string()}, {"outputDir", media.string()}, {"videoName", "clip"}});
       }},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    // For the burn, t is ".out.mp4" and e is ".mp4", so a leftover is called
    // ".out.mp4.~quorle-Ab12Cd.mp4"; for the save, e is empty and the name ends after the six
    // characters.
    const std::string t = "." + w.target, e = w.extension;
    testing::write_file(media / "theirs", "the user's");
    // What a killed writer of ours leaves: the mark, ours, nobody holds it.
    const std::vector<std::string> ours = {t + ".~quorle-Ab12Cd" + e, t + ".~quorle-zz99ZZ" + e};
    // Near misses: no mark at all, a mark followed by four characters instead of six, or something
    // added after the six. With an empty e, the ".backup" name appears twice, which only writes
    // the same file again.
    std::vector<std::string> kept = {
        t + ".backup",     t + ".keepme",           t + ".backup" + e,        t + ".Ab12Cd" + e,
        t + ".Zz99Yy" + e, t + ".~quorle-Ab12" + e, t + ".~quorle-Ab12Cd.bak"};
    for (const auto& n : ours) testing::write_file(w.folder / n, "cut off");
    for (const auto& n : kept) testing::write_file(w.folder / n, "the user's");
    ASSERT_EQ(::chmod((w.folder / (t + ".Zz99Yy" + e)).c_str(), 0444), 0);
    // These names all have the full form of a leftover, so only a held lock, the file type or the
    // owner tells them apart.
    const std::string by_lockf = t + ".~quorle-Lockf1" + e, by_flock = t + ".~quorle-Flock1" + e,
                      link = t + ".~quorle-Link01" + e, fifo = t + ".~quorle-Fifo01" + e,
                      folder = t + ".~quorle-Dir001" + e, nobodys = t + ".~quorle-Nobody" + e;
    for (const auto& n : {by_lockf, by_flock}) testing::write_file(w.folder / n, "held");
    // The files must exist by now, as the child opens them without O_CREAT. Both holders live to
    // the end of the round, so the locks cover the write and the checks.
    LockHolder lockf_holder(w.folder / by_lockf, true), flock_holder(w.folder / by_flock, false);
    fs::create_symlink(media / "theirs", w.folder / link);
    // A plain open of a FIFO for reading blocks until a writer comes, so a cleanup that opened it
    // that way would hang here.
    ASSERT_EQ(::mkfifo((w.folder / fifo).c_str(), 0600), 0);
    fs::create_directories(w.folder / folder);
    // The link, FIFO and folder stay out of kept, whose check wants regular files and would follow
    // a link; they are checked one by one below.
    kept.insert(kept.end(), {by_lockf, by_flock});
    // Giving a file to another user takes root, so other runs leave this case out.
    if (root) {
      testing::write_file(w.folder / nobodys, "another user's");
      ASSERT_EQ(::chown((w.folder / nobodys).c_str(), 65534, 65534), 0);
      kept.push_back(nobodys);
    }

    const std::string reply = w.write();
    // A command that failed early could leave the kept files alone too, so success is checked
    // first.
    EXPECT_EQ(reply.rfind("OK", 0), 0u) << reply;
    for (const auto& n : ours) EXPECT_FALSE(fs::exists(w.folder / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::is_regular_file(w.folder / n)) << n;
    EXPECT_EQ(testing::read_file(w.folder / (t + ".backup")), "the user's");
    EXPECT_TRUE(fs::is_symlink(w.folder / link));
    EXPECT_EQ(fs::symlink_status(w.folder / fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(w.folder / folder));
    // The link's target is unchanged, so nothing was written or deleted through the link.
    EXPECT_EQ(testing::read_file(media / "theirs"), "the user's");
  }
}

}  // namespace
}  // namespace quorle::app
