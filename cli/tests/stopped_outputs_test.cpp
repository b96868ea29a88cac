// Runs stopped while ffmpeg writes one of their outputs (the core's extraction
// and burn-in, quorle-cli's extraction): the output folder holds the earlier
// file and nothing else, at once after SIGINT and SIGTERM, and after the next
// write of the same target when a kill -9 left the staged file behind. A
// second write of the target never takes the staged file of a run still at work.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "media/burn_in.h"
#include "media/wav.h"
#include "platform/file_lock.h"
#include "platform/temp_files.h"
#include "projects/audio_extraction.h"
#include "testing/child_process.h"
#include "testing/fake_engine.h"
#include "testing/ffmpeg_stand_ins.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorle::testing::folder_contents;

// The writers, each writing `target` in its folder with the ffmpeg it is given.
enum class Writer { CoreExtraction, CoreBurn, CliExtraction };

struct Writing {
  pid_t pid = -1;  // a forked writer
  std::optional<std::thread> program;
  quorle::testing::ChildResult result;
  ~Writing() {
    if (program) program->join();
  }
};

class StoppedOutputs : public ::testing::Test {
 protected:
  quorle::testing::TempDir tmp_;
  const fs::path video_ = tmp_ / "clip.mp4", bin_ = tmp_ / "bin";
  fs::path out_ = tmp_ / "out";
  // ffmpeg reading its input at its playing speed: a write that lasts the video's 2 s.
  fs::path slow_ffmpeg_ = bin_ / "ffmpeg-slow";
  fs::path failing_ffmpeg_;

  void SetUp() override {
    fs::create_directories(out_);
    fs::create_directories(bin_);
    fs::create_directories(tmp_ / "tmp");
    // The alignment model a local run looks for first (the stand-in engine never reads it).
    const fs::path models = tmp_ / "home" / "Documents" / "quorle" / "models";
    fs::create_directories(models);
    quorle::testing::write_file(models / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf", "model");
    // 2 s whose tone the stand-in engine hears, so that a whole run ends well.
    const fs::path wav = tmp_ / "tone.wav";
    quorle::testing::write_tone_bursts(wav, {400}, 1.0, 0.5);
    quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=10", "-i",
                                         wav.string(), "-shortest", "-c:v", "libx264", "-c:a", "aac", video_.string()});
    quorle::testing::write_script(slow_ffmpeg_, "#!/bin/sh\nexec ffmpeg -re \"$@\"\n");
    failing_ffmpeg_ = quorle::testing::write_ffmpeg_stand_in(bin_, quorle::testing::FfmpegFault::ExitsWithError);
  }

  fs::path target(Writer w) const {
    switch (w) {
      case Writer::CoreExtraction:
        return out_ / quorle::projects::extraction_wav_file_name(video_.string(), "clip");
      case Writer::CoreBurn:
        return out_ / "clip_subtitled.mp4";
      case Writer::CliExtraction:
        break;
    }
    return out_ / "clip.wav";
  }

  // Starts writer `w` with `ffmpeg`; the core's writers in a forked child
  // that, as the programs do, removes its run's files on SIGINT and SIGTERM.
  void start(Writing& run, Writer w, const fs::path& ffmpeg) {
    if (w == Writer::CliExtraction) {
      quorle::testing::ChildOptions o;
      o.set_env = {"XDG_DATA_HOME=" + (tmp_ / "data").string(), "HOME=" + (tmp_ / "home").string(),
                   "TMPDIR=" + (tmp_ / "tmp").string(), "QUORLE_FAKE_ENGINE=1",
                   "QUORLE_FFMPEG_PATH=" + ffmpeg.string()};
      o.unset_env = {"FFMPEG_PATH", "QORLE_MODEL_DIR"};
      o.working_dir = tmp_.path().string();
      o.stop_when = [this] { return stop_now_ && stop_now_(); };
      o.stop_signal = stop_signal_;
      run.program.emplace([this, &run, o] {
        run.result = quorle::testing::run_child({QUORLE_BINARY_DIR "/cli/quorle-cli-test", "transcribe", "-f",
                                                 video_.string(), "-o", out_.string(), "-w", "false", "-a", "false"},
                                                o);
      });
      return;
    }
    run.pid = ::fork();
    ASSERT_GE(run.pid, 0);
    if (run.pid != 0) return;
    ::setenv("QUORLE_FFMPEG_PATH", ffmpeg.c_str(), 1);
    ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::alarm(60);  // a run that hangs ends as no run that ends well does
    quorle::platform::remove_own_temp_dir_on_signals();
    bool ok = false;
    if (w == Writer::CoreExtraction) {
      ok = quorle::projects::extract_audio_from_video({video_.string(), out_.string(), "clip"}, [](std::string_view,
                                                                                                   float) {
           }).ok();
    } else {
      ok = quorle::media::burn_subtitle_single(video_.string(), "1\n00:00:00,000 --> 00:00:03,000\nline\n\n",
                                               target(w).string(), std::nullopt, {})
               .ok();
    }
    quorle::platform::remove_own_temp_dir();
    ::_exit(ok ? 0 : 1);
  }

  // Whether the writer ended well.
  bool wait(Writing& run) { return ended(run) == 0; }

  // How the writer ended: its exit code, or the signal that ended it, negated.
  int ended(Writing& run) {
    if (run.program) {
      run.program->join();
      run.program.reset();
      return run.result.timed_out ? -SIGALRM : run.result.signal ? -run.result.signal : run.result.exit_code;
    }
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // Waits until the staged output of `w` is there; its path.
  fs::path wait_for_staged(Writer w) const {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (staged(w).empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return staged(w);
  }

  // The staged output of `target`, once there.
  fs::path staged(Writer w) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_, ec))
      if (const std::string name = e.path().filename().string();
          quorle::platform::is_staged_name(name) && name.starts_with("." + target(w).filename().string() + ".~quorle-"))
        return e.path();
    return {};
  }

  // For the program writer, which run_child stops.
  std::function<bool()> stop_now_;
  int stop_signal_ = SIGKILL;
};

TEST_F(StoppedOutputs, AStopAtAnyMomentLeavesTheEarlierFileAndNothingElse) {
  // After the staged file is made: ffmpeg starting, reading, and near the end of
  // its 2 s (ffmpeg holds the sound in its buffers and writes it at the end).
  const std::chrono::milliseconds moments[] = {0ms, 300ms, 1800ms};
  for (Writer w : {Writer::CoreExtraction, Writer::CoreBurn, Writer::CliExtraction}) {
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
      for (const auto moment : moments) {
        SCOPED_TRACE(std::to_string(int(w)) + " " + strsignal(sig) + " " + std::to_string(moment.count()) + " ms");
        quorle::testing::write_file(target(w), "the earlier output");
        const auto before = folder_contents(out_);
        std::optional<std::chrono::steady_clock::time_point> made;
        const auto reached = [&] {
          if (!made && !staged(w).empty()) made = std::chrono::steady_clock::now();
          return made && std::chrono::steady_clock::now() - *made >= moment;
        };
        Writing run;
        stop_signal_ = sig;
        stop_now_ = reached;
        start(run, w, slow_ffmpeg_);
        if (w != Writer::CliExtraction) {
          const auto give_up = std::chrono::steady_clock::now() + 20s;
          while (!reached() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
          ::kill(run.pid, sig);
        }
        EXPECT_FALSE(wait(run));
        if (w == Writer::CliExtraction) {
          EXPECT_TRUE(run.result.stopped) << run.result.out << run.result.err;
          EXPECT_EQ(run.result.signal, sig) << run.result.out << run.result.err;
        }
        std::this_thread::sleep_for(100ms);  // ffmpeg ends with its parent
        if (sig != SIGKILL) {
          EXPECT_EQ(folder_contents(out_), before);
          continue;
        }
        // The next write of the target, which fails, finds what the kill left.
        Writing next;
        stop_now_ = nullptr;
        start(next, w, failing_ffmpeg_);
        EXPECT_FALSE(wait(next));
        EXPECT_EQ(folder_contents(out_), before);
      }
    }
  }
}

TEST_F(StoppedOutputs, ALiveRunsStagedFileIsNeverSwept) {
  for (Writer w : {Writer::CoreExtraction, Writer::CoreBurn, Writer::CliExtraction}) {
    SCOPED_TRACE(int(w));
    quorle::testing::write_file(target(w), "the earlier output");
    Writing live;
    stop_now_ = nullptr;
    start(live, w, slow_ffmpeg_);
    const fs::path writing = wait_for_staged(w);
    ASSERT_FALSE(writing.empty());
    std::this_thread::sleep_for(500ms);  // well into ffmpeg's run
    Writing other;
    start(other, w, failing_ffmpeg_);
    EXPECT_FALSE(wait(other));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(wait(live)) << live.result.out << live.result.err;
    EXPECT_EQ(folder_contents(out_).size(), 1u + (w == Writer::CliExtraction ? 2 : 0));  // the SRT and JSON too
    EXPECT_NE(quorle::testing::read_file(target(w)), "the earlier output");
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
}

// A burn killed with SIGKILL leaves its staged file hidden beside its
// target; the next start of quorle-cli, whatever it is asked, and of the
// program with the window remove it, and leave a live run's file alone.
TEST_F(StoppedOutputs, TheNextStartRemovesWhatAKilledBurnStaged) {
  quorle::testing::ChildOptions o;
  o.set_env = {"XDG_DATA_HOME=" + (tmp_ / "data").string(), "HOME=" + (tmp_ / "home").string(),
               "TMPDIR=" + (tmp_ / "tmp").string()};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  const std::vector<std::string> starts[] = {
      {QUORLE_BINARY_DIR "/cli/quorle-cli-test", "format-draft", "-p", (tmp_ / "missing.txt").string()},
      {QUORLE_BINARY_DIR "/app/quorle", "installed-models"},
  };
  for (const auto& program : starts) {
    SCOPED_TRACE(program[0]);
    quorle::testing::write_file(target(Writer::CoreBurn), "the earlier output");
    Writing killed;
    start(killed, Writer::CoreBurn, slow_ffmpeg_);
    const fs::path left = wait_for_staged(Writer::CoreBurn);
    ASSERT_FALSE(left.empty());
    ::kill(killed.pid, SIGKILL);
    EXPECT_EQ(ended(killed), -SIGKILL);
    std::this_thread::sleep_for(100ms);  // ffmpeg ends with its parent
    ASSERT_TRUE(fs::exists(left));
    Writing live;  // another target in the same folder
    start(live, Writer::CoreExtraction, slow_ffmpeg_);
    const fs::path writing = wait_for_staged(Writer::CoreExtraction);
    ASSERT_FALSE(writing.empty());
    const auto r = quorle::testing::run_child(program, o);
    EXPECT_FALSE(r.timed_out || r.signal) << r.out << r.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(wait(live));
    EXPECT_EQ(quorle::testing::read_file(target(Writer::CoreBurn)), "the earlier output");
    fs::remove(target(Writer::CoreExtraction));
  }
}

// An output folder that others may write to, without the sticky bit (one open
// to all, a studio's group folder): another user renames the staged entry
// away the moment it appears and puts a link to a file of ours, or a named
// pipe, in its place, before ffmpeg starts. ffmpeg writes through our
// descriptor, nothing hangs, the run fails with the reason, the earlier
// target stays and the user's file is untouched.
class SharedOutputFolder : public StoppedOutputs {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    StoppedOutputs::SetUp();
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);  // others may pass, not look
    fs::create_directories(flags_);
    ASSERT_EQ(::chmod(flags_.c_str(), 0777), 0);
    quorle::testing::write_file(precious_, "the user's own bytes");
    ASSERT_EQ(::chmod(precious_.c_str(), 0600), 0);
    // ffmpeg's write starts only once the swap is done: the overlap is made, not hoped for.
    quorle::testing::write_script(after_swap_,
                                  "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in *staged_*)\n"
                                  "  i=0; while [ ! -e " +
                                      flag().string() +
                                      " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done;;\nesac\n"
                                      "exec ffmpeg \"$@\"\n");
  }

  fs::path flag() const { return flags_ / "swapped"; }

  const fs::path flags_ = tmp_ / "flags", precious_ = tmp_ / "precious", after_swap_ = bin_ / "ffmpeg-after-swap";
};

TEST_F(SharedOutputFolder, ASwappedStagedNameNeverLeadsAWriteElsewhere) {
  const struct {
    const char* name;
    mode_t mode;
    gid_t group;
  } folders[] = {{"open to all", 0777, 0}, {"a group's", 02775, 65534}};
  for (const auto& folder : folders) {
    for (const char* kind : {"link", "fifo"}) {
      for (Writer w : {Writer::CoreExtraction, Writer::CoreBurn, Writer::CliExtraction}) {
        SCOPED_TRACE(std::string(folder.name) + " " + kind + " " + std::to_string(int(w)));
        fs::remove_all(out_);
        fs::create_directories(out_);
        ASSERT_EQ(::chown(out_.c_str(), 0, folder.group), 0);
        ASSERT_EQ(::chmod(out_.c_str(), folder.mode), 0);
        quorle::testing::write_file(target(w), "the earlier output");
        fs::remove(flag());
        fs::remove(flag().string() + ".ready");
        quorle::testing::ChildResult attack;
        std::thread hostile([&] {
          attack =
              quorle::testing::run_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "/usr/bin/python3", QUORLE_SOURCE_DIR "/testing/tools/swap_staged_entry.py",
                                          out_.string(), kind, precious_.string(), flag().string()});
        });
        for (int i = 0; i < 2000 && !fs::exists(flag().string() + ".ready"); ++i) std::this_thread::sleep_for(5ms);
        Writing run;
        stop_now_ = nullptr;
        start(run, w, after_swap_);
        const int how = ended(run);
        hostile.join();
        ASSERT_TRUE(fs::exists(flag())) << attack.out << attack.err;
        EXPECT_GT(how, 0) << "the run ended by signal " << -how << " or reported success" << run.result.out;
        if (w == Writer::CliExtraction) {
          EXPECT_NE((run.result.out + run.result.err).find("输出的临时文件已被替换或移走，目标文件未改动"),
                    std::string::npos)
              << run.result.out << run.result.err;
        }
        EXPECT_EQ(quorle::testing::read_file(precious_), "the user's own bytes");
        EXPECT_FALSE(fs::is_symlink(target(w)));
        EXPECT_EQ(quorle::testing::read_file(target(w)), "the earlier output");
      }
    }
  }
}

}  // namespace
