// Every writer of a file the user named, and the window's state with the data
// folder placed likewise, run as a user (4242) whose output folder another
// user (65534) may write to: one open to all, and a group's with the
// set-group-id bit. The neighbour plants a link to the user's private
// file under the output's name, or swaps a link or a named pipe in for the
// staged entry the moment it appears; the run is killed with SIGKILL at
// random moments; the disk is full. Whatever happens the private file keeps
// its bytes, no run hangs, a run that answers success leaves the user's own
// complete regular file, a failed one the earlier output whole, one start of
// quorle-cli leaves nothing of the run's own beside them, and no output takes
// its mode through a link or carries a set-id bit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "projects/audio_extraction.h"
#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorle::json::Json;
using quorle::testing::read_file;
using quorle::testing::write_file;

constexpr uid_t kUser = 4242, kNeighbour = 65534;
constexpr const char* kHostile = QUORLE_SOURCE_DIR "/testing/tools/swap_staged_entry.py";
constexpr const char* kEarlier = "the earlier output";
constexpr const char* kSecret = "the user's own bytes";
constexpr const char* kPageText = "the page's text\n";
constexpr const char* kProject = R"({"name":"proj","mediaFiles":[]})";

// What a complete new output of a writer is.
enum class Made { Video, Sound, Srt, TranscriptJson, ProjectText, PageText, WindowState };

struct Writer {
  const char* name;
  std::string target;             // the output this row plants and checks, in the shared folder
  std::set<std::string> outputs;  // all the run may leave there
  Made made;
  std::vector<std::string> command;  // run as the user
  // The run's XDG_DATA_HOME when its data folder is the shared one (the
  // window's state): the target is there, not in the project's media folder.
  fs::path data_home = {};
};

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
}

class UserOutputs : public ::testing::Test {
 protected:
  quorle::testing::TempDir tmp_;
  const fs::path video_ = tmp_ / "media" / "clip.mp4", home_ = tmp_ / "home", secret_ = home_ / "secret",
                 documents_ = home_ / "Documents", project_ = documents_ / "proj", out_ = project_ / "media",
                 data_ = home_ / ".local" / "share", flags_ = tmp_ / "flags";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ::umask(022);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);  // others may pass, not look
    fs::create_directories(video_.parent_path());
    // 0.5 s of silence around 1 s of the tone the stand-in engine hears as a
    // sentence, so that a whole transcription ends well.
    quorle::testing::run_tool(
        "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=10:d=2", "-f", "lavfi", "-i",
                   "aevalsrc='if(between(t,0.5,1.5),0.49*sin(2*PI*400*t),0)':s=16000:d=2", "-c:v", "libx264", "-c:a",
                   "aac", video_.string()});
    ASSERT_EQ(::chmod(video_.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(video_.c_str(), 0644), 0);

    for (const fs::path& d : {data_ / "com.quorle", home_ / "tmp", documents_ / "quorle" / "models"})
      fs::create_directories(d);
    // The alignment model a local run looks for first (the stand-in engine never reads it).
    write_file(documents_ / "quorle" / "models" / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf", "model");
    write_file(data_ / "com.quorle" / "app.json",
               quorle::json::dump(Json{{"app_config", {{"projectDirectory", documents_.string()}}}}));
    write_file(secret_, kSecret);
    chown_tree(home_, kUser, kUser);
    for (const fs::path& d : {home_ / ".local", data_, home_ / "tmp"}) ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    for (const fs::path& d : {home_, documents_}) ASSERT_EQ(::chmod(d.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    fs::create_directories(flags_);
    ASSERT_EQ(::chmod(flags_.c_str(), 0777), 0);
  }

  std::vector<Writer> writers() const {
    const std::string out = out_.string(), video = video_.string();
    const auto qdev = [](const char* command, const Json& args) {
      return std::vector<std::string>{QDEV_PROGRAM, "invoke", command, quorle::json::dump(args)};
    };
    const std::vector<std::string> transcribe = {
        QUORLE_BINARY_DIR "/cli/quorle-cli-test", "transcribe", "-f", video, "-o", out, "-w", "false", "-a", "false"};
    const std::set<std::string> transcribed = {"clip.wav", "clip.srt", "clip.json"};
    const Json clip = {{"track_index", 0},    {"timeline_start_sec", 0}, {"input_index", 0},
                       {"duration_sec", 1.5}, {"source_start_sec", 0},   {"file_path", video}};
    const Json timeline = {{"video_clips", Json::array({clip})}, {"audio_clips", Json::array({clip})}};
    const auto to_media = qdev("timeline_to_media_command", {{"timelineDataJson", quorle::json::dump(timeline)},
                                                             {"projectDir", project_.string()},
                                                             {"timelineName", "tl"}});
    const auto merge = qdev("create_new_video",
                            {{"projectName", "proj"}, {"videoPaths", Json::array({video})}, {"outputName", "merged"}});
    const std::string extracted = quorle::projects::extraction_wav_file_name(video, "clip");
    return {
        {"burn-in",
         "burn.mp4",
         {"burn.mp4"},
         Made::Video,
         qdev("burn_subtitles", {{"videoPath", video},
                                 {"srtContent", "1\n00:00:00,000 --> 00:00:01,500\nline\n\n"},
                                 {"outputPath", out + "/burn.mp4"}})},
        {"the core's extraction",
         extracted,
         {extracted},
         Made::Sound,
         qdev("extract_audio_from_video_command", {{"videoPath", video}, {"outputDir", out}, {"videoName", "clip"}})},
        {"quorle-cli's extraction", "clip.wav", transcribed, Made::Sound, transcribe},
        {"cut export",
         "cut.mp4",
         {"cut.mp4"},
         Made::Video,
         qdev("remove_video_segments", {{"inputPath", video},
                                        {"outputPath", out + "/cut.mp4"},
                                        {"segments", Json::array({Json::array({0.5, 0.5})})}})},
        {"video export",
         "export.mp4",
         {"export.mp4"},
         Made::Video,
         qdev("export_video", {{"projectName", "proj"},
                               {"mediaFiles", Json::array()},
                               {"cutPoints", Json::array()},
                               {"exportSettings",
                                {{"title", "t"},
                                 {"export_path", out + "/export.mp4"},
                                 {"resolution", "64x48"},
                                 {"codec", "libx264"},
                                 {"format", "mp4"},
                                 {"frame_rate", "10"},
                                 {"quality", "low"},
                                 {"include_audio", true}}}})},
        {"timeline's sound", "tl.mp3", {"tl.mp3", "tl.mp4"}, Made::Sound, to_media},
        {"timeline's video", "tl.mp4", {"tl.mp3", "tl.mp4"}, Made::Video, to_media},
        {"project's merged video", "merged.mp4", {"merged.mp4", "merged.mp3"}, Made::Video, merge},
        {"project's merged sound", "merged.mp3", {"merged.mp4", "merged.mp3"}, Made::Sound, merge},
        {"transcribe -o SRT", "clip.srt", transcribed, Made::Srt, transcribe},
        {"transcribe -o JSON", "clip.json", transcribed, Made::TranscriptJson, transcribe},
        {"project save",
         "project.json",
         {"project.json", ".project.json.lock"},  // the lock stays, for every later save
         Made::ProjectText,
         qdev("save_project", {{"projectData", kProject}, {"filePath", out + "/project.json"}})},
        {"the page's text write",
         "page.txt",
         {"page.txt"},
         Made::PageText,
         qdev("plugin:fs|write_text_file", {{"path", out + "/page.txt"}, {"data", kPageText}})},
        {"the page's file write",
         "page.bin",
         {"page.bin"},
         Made::PageText,
         qdev("plugin:fs|write_file", {{"path", out + "/page.bin"}, {"data", "dGhlIHBhZ2UncyB0ZXh0Cg=="}})},
        {"the window's state",
         ".window-state.json",
         // and what the restart's start of quorle-cli keeps in the data folder
         {".window-state.json", "app.json", ".app.json.lock", "resources"},
         Made::WindowState,
         {QDEV_PROGRAM, "desktop", "window-state", "save", "main", "900", "640", "40", "30"},
         project_ / "data"},
    };
  }

  // The shared folder `w` writes in.
  fs::path folder_of(const Writer& w) const { return w.data_home.empty() ? out_ : w.data_home / "com.quorle"; }

  // A fresh project whose media folder, and the folder `w` writes in, are
  // shared as `mode` with `group`.
  void fresh_folder(const Writer& w, mode_t mode, gid_t group) {
    fs::remove_all(project_);
    fs::create_directories(out_);
    fs::create_directories(folder_of(w));
    write_file(project_ / "project.json", quorle::json::dump(Json{{"name", "proj"}, {"video_path", video_.string()}}));
    chown_tree(project_, kUser, kUser);
    share(w, mode, group);
  }

  void share(const Writer& w, mode_t mode, gid_t group) {
    for (const fs::path& d : std::set<fs::path>{out_, folder_of(w)}) {
      ASSERT_EQ(::chown(d.c_str(), kUser, group), 0);
      ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    }
  }

  void plant_earlier(const Writer& w) {
    const fs::path target = folder_of(w) / w.target;
    write_file(target, kEarlier);
    ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  }

  static quorle::testing::ChildResult as(uid_t uid, std::vector<std::string> argv, quorle::testing::ChildOptions o) {
    const std::string id = std::to_string(uid);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return quorle::testing::run_child(argv, o);
  }

  quorle::testing::ChildOptions user_env(const Writer& w) const {
    quorle::testing::ChildOptions o;
    const fs::path data = w.data_home.empty() ? data_ : w.data_home;
    o.set_env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + data.string(), "TMPDIR=" + (home_ / "tmp").string(),
                 "QUORLE_FAKE_ENGINE=1"};
    o.unset_env = {"FFMPEG_PATH",     "QUORLE_FFMPEG_PATH", "QORLE_MODEL_DIR", "DISPLAY",
                   "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",    "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR"};
    o.working_dir = home_.string();
    o.timeout = 60s;
    return o;
  }

  // Runs the writer as the user; whether it reported success. A run that
  // hangs, or is stopped, fails the test here.
  bool run(const Writer& w, std::function<bool()> stop_when = {}) {
    auto o = user_env(w);
    o.stop_when = std::move(stop_when);
    const auto r = as(kUser, w.command, o);
    EXPECT_FALSE(r.timed_out) << "the run hung\n" << r.out << r.err;
    last_output_ = r.out + r.err;
    if (r.stopped || r.signal || r.exit_code != 0) return false;
    // The command answers are "OK json"; the timeline's is a text whose "success" says.
    return r.out.find("OK ") != std::string::npos && r.out.find("success\\\":false") == std::string::npos;
  }

  // One start of quorle-cli on `w`'s data folder, which sweeps what killed runs left.
  void restart(const Writer& w) {
    const auto r = as(kUser, {QUORLE_BINARY_DIR "/cli/quorle-cli-test", "format-draft", "-p", (tmp_ / "none").string()},
                      user_env(w));
    EXPECT_FALSE(r.timed_out || r.signal) << r.out << r.err;
  }

  bool complete(const Writer& w, const fs::path& file) const {
    const std::string bytes = read_file(file);
    switch (w.made) {
      case Made::Video:
      case Made::Sound:
        try {
          const auto facts = quorle::testing::probe_media(file);
          return facts.duration > 0.5 && !(w.made == Made::Sound ? facts.audio_codec : facts.video_codec).empty();
        } catch (const std::exception&) {
          return false;
        }
      case Made::Srt:
        return bytes.find(" --> ") != std::string::npos;
      case Made::TranscriptJson:
        return quorle::json::parse(bytes).ok() && bytes != kEarlier;
      case Made::ProjectText:
        return bytes == kProject;
      case Made::PageText:
        return bytes == kPageText;
      case Made::WindowState:
        return bytes.starts_with(R"({"main":{"width":900,"height":640,"x":40,"y":30,)");
    }
    return false;
  }

  // What every cell asks of the folder after the run and one restart.
  // `planted`: the target was the neighbour's link, not the earlier output.
  void check(const Writer& w, bool reported, bool planted, const std::set<std::string>& also_there = {}) {
    const fs::path target = folder_of(w) / w.target;
    EXPECT_EQ(read_file(secret_), kSecret);
    struct stat st {};
    ASSERT_EQ(::lstat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const bool own = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kUser;
    if (reported) {
      EXPECT_TRUE(own && complete(w, target)) << "reported success without the user's own whole output\n"
                                              << last_output_;
    } else if (!planted) {
      // A run that failed or was killed after this output took its name (the
      // last of a run's outputs can still fail) leaves it whole.
      EXPECT_TRUE(own && (read_file(target) == kEarlier || complete(w, target)))
          << "neither the earlier output nor a whole new one\n"
          << last_output_;
    } else if (own) {
      EXPECT_TRUE(complete(w, target)) << last_output_;
    }
    if (own && planted) {
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "the new output's mode came through the link";
    }
    restart(w);
    for (const auto& e : fs::directory_iterator(folder_of(w))) {
      const std::string name = e.path().filename().string();
      // The neighbour's own entries are the neighbour's to clear; the one it
      // moved away was the run's to lose.
      const bool neighbours = ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kNeighbour;
      if (neighbours || name.starts_with(".stolen") || also_there.contains(name)) continue;
      EXPECT_TRUE(w.outputs.contains(name)) << "left beside the outputs: " << name;
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07000, 0u) << name << " carries a set-id or sticky bit";
      }
    }
  }

  std::string last_output_;
};

struct Folder {
  const char* name;
  mode_t mode;
  gid_t group;
};
constexpr Folder kFolders[] = {{"open to all", 0777, 0}, {"a group's", 02775, kNeighbour}};

TEST_F(UserOutputs, APlantedLinkIsNeverWrittenThrough) {
  for (const auto& folder : kFolders) {
    for (const auto& w : writers()) {
      SCOPED_TRACE(std::string(folder.name) + ": " + w.name);
      fresh_folder(w, folder.mode, folder.group);
      const auto planted = as(kNeighbour, {"/bin/ln", "-s", secret_.string(), (folder_of(w) / w.target).string()}, {});
      ASSERT_EQ(planted.exit_code, 0) << planted.err;
      check(w, run(w), true);
    }
  }
}

TEST_F(UserOutputs, AnEntrySwappedInForTheStagedFileIsNeverWrittenThroughNorTakesTheName) {
  for (const auto& folder : kFolders) {
    for (const char* kind : {"link", "fifo"}) {
      for (const auto& w : writers()) {
        SCOPED_TRACE(std::string(folder.name) + ", " + kind + ": " + w.name);
        fresh_folder(w, folder.mode, folder.group);
        plant_earlier(w);
        const fs::path flag = flags_ / "swapped";
        fs::remove(flag);
        fs::remove(flag.string() + ".ready");
        std::atomic<bool> done = false;
        quorle::testing::ChildResult attack;
        std::thread hostile([&] {
          quorle::testing::ChildOptions o;
          o.stop_when = [&] { return done.load(); };
          attack =
              as(kNeighbour,
                 {"/usr/bin/python3", kHostile, folder_of(w).string(), kind, secret_.string(), flag.string(), w.target},
                 o);
        });
        for (int i = 0; i < 2000 && !fs::exists(flag.string() + ".ready"); ++i) std::this_thread::sleep_for(5ms);
        const bool reported = run(w);
        done = true;
        hostile.join();
        // ffmpeg's file is staged for as long as the encode lasts: the swap lands
        // before the commit. A text write can be over before the neighbour acts.
        if (w.made == Made::Video || w.made == Made::Sound) {
          EXPECT_TRUE(fs::exists(flag)) << attack.out << attack.err;
          EXPECT_FALSE(reported) << "a swapped staged file took the name\n" << last_output_;
        }
        check(w, reported, false);
      }
    }
  }
}

TEST_F(UserOutputs, AKillAtAnyMomentLeavesTheEarlierOutputOrTheNewOneWhole) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> moment_ms(0, 2500);
  for (const auto& folder : kFolders) {
    for (const auto& w : writers()) {
      for (int round = 0; round < 2; ++round) {
        const auto moment = std::chrono::milliseconds(moment_ms(random));
        SCOPED_TRACE(std::string(folder.name) + ": " + w.name + " killed at " + std::to_string(moment.count()) + " ms");
        fresh_folder(w, folder.mode, folder.group);
        plant_earlier(w);
        const auto started = std::chrono::steady_clock::now();
        const bool reported = run(w, [&] { return std::chrono::steady_clock::now() - started >= moment; });
        std::this_thread::sleep_for(100ms);  // ffmpeg ends with its parent
        check(w, reported, false);
      }
    }
  }
}

TEST_F(UserOutputs, AFullDiskFailsTheRunWithTheEarlierOutputKept) {
  for (const auto& folder : kFolders) {
    for (const auto& w : writers()) {
      SCOPED_TRACE(std::string(folder.name) + ": " + w.name);
      fresh_folder(w, folder.mode, folder.group);
      quorle::testing::SmallDisk disk(folder_of(w), 1 << 20);
      if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
      share(w, folder.mode, folder.group);
      plant_earlier(w);
      disk.fill();
      const bool reported = run(w);
      EXPECT_FALSE(reported) << last_output_;
      EXPECT_NE(last_output_.find("No space left on device"), std::string::npos) << last_output_;
      check(w, reported, false, {"filler"});
    }
  }
}

}  // namespace
