// Every writer of a path a user or another program can see, run as a user
// (4242) whose folder another user (65534) may write to: one open to all, a
// group's with the set-group-id bit, and sticky ones of root's and of the
// user's. One table: writer rows × attack columns. The neighbour plants a
// link at the output's name (to the user's private file inside the page's
// scope, or to a file not there yet) or a file of its own; swaps a link, a
// pipe or a second name of its own file in for the staged entry the moment it
// appears, or exchanges the staged name with its link over and over; the run
// is killed with SIGKILL at seeded moments inside its measured span; the disk
// is full, or fills at the writer's last write; the file system refuses
// rename flags. Whatever happens the private files keep their bytes, no run
// hangs, a run that answers success leaves the user's own complete regular
// file (made from the user's input, not from a name swapped under it), a
// failed one the earlier output whole, one restart leaves nothing of the
// run's own beside them, and no output takes its mode through a link or
// carries a set-id bit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "projects/audio_extraction.h"
#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/local_server.h"
#include "testing/media_fixtures.h"
#include "testing/shared_folder.h"
#include "testing/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorle::json::Json;
using quorle::testing::kNeighbour;
using quorle::testing::kNeighbours;
using quorle::testing::kSecret;
using quorle::testing::kUser;
using quorle::testing::read_file;
using quorle::testing::write_file;

constexpr const char* kHostile = QUORLE_SOURCE_DIR "/testing/tools/swap_staged_entry.py";
constexpr const char* kEarlier = "the earlier output";
constexpr const char* kPageText = "the page's text\n";
constexpr const char* kProject = R"({"name":"proj","mediaFiles":[]})";
constexpr const char* kPluginScript = "-- the program's own script for the editor\n";
constexpr std::size_t kModelBytes = 1'200'000;
// A rename-flag-refusing file system, as network ones are: a preloaded shim
// that fails renameat2 with flags (EINVAL), built by the testing folder.
constexpr const char* kNoRenameFlags = QUORLE_BINARY_DIR "/testing/no_rename_flags.so";

// What a complete new output of a writer is.
enum class Made {
  Video,
  Sound,
  Srt,
  TranscriptJson,
  ProjectText,
  PageText,
  PageAppend,
  WindowState,
  Model,
  Media,
  HotWords,
  PluginScript,
  Program
};

struct Writer {
  const char* name;
  std::string target;             // the name this row plants and checks, in the shared folder
  std::set<std::string> outputs;  // all the run may leave there
  Made made;
  std::vector<std::string> command;  // run as the user
  // The run's XDG_DATA_HOME when its data folder is the shared one: the
  // target is there, not in the project's media folder.
  fs::path data_home = {};
  // The shared folder, when it is neither of those.
  fs::path folder = {};
  // The name checked once the run is over, when it is not the target (the
  // model's part file is planted; the model is checked).
  std::string result = {};
  // In the run's answer when it failed though it answers OK (a batch's file).
  std::string failed_when = {};
  std::vector<std::string> env = {};
  // The output's name is new at every run (a stamp): nothing can be planted
  // under it beforehand; `target` and `outputs` are patterns ("a*.mp4") and
  // the output is the newest entry that fits `target`.
  bool fresh_name = false;
};

// Whether `name` fits `pattern`, which holds at most one '*'.
bool fits(const std::string& pattern, const std::string& name) {
  const auto star = pattern.find('*');
  if (star == std::string::npos) return name == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

struct Folder {
  const char* name;
  mode_t mode;
  uid_t owner;
  gid_t group;
  bool sticky() const { return (mode & S_ISVTX) != 0; }
};
constexpr Folder kFolders[] = {{"open to all", 0777, kUser, kUser},
                               {"a group's", 02775, kUser, kNeighbour},
                               {"root's sticky", 01777, 0, 0},
                               {"the user's sticky", 01777, kUser, kUser}};

// The attack columns.
enum class Attack {
  PlantedLink,      // nobody's link at the target to the user's private file in ~/Documents
  LinkToNothing,    // nobody's link at the target to a file not there yet
  NeighboursFile,   // nobody's own 0666 regular file at the target
  SwapLink,         // the staged entry swapped for a link the moment it appears
  SwapFifo,         // ... for a named pipe
  SwapHardLink,     // ... for a second name of nobody's own file
  Exchange,         // the staged name exchanged with nobody's link, over and over
  Kill,             // SIGKILL at seeded moments inside the run's span
  FullDisk,         // no space from the start
  FullAtLastWrite,  // space for all but the output's last blocks
  NoRenameFlags,    // renameat2 flags refused, with the staged entry swapped for a link
};
constexpr std::pair<Attack, const char*> kAttacks[] = {
    {Attack::PlantedLink, "PlantedLink"},     {Attack::LinkToNothing, "LinkToNothing"},
    {Attack::NeighboursFile, "NeighboursFile"}, {Attack::SwapLink, "SwapLink"},
    {Attack::SwapFifo, "SwapFifo"},           {Attack::SwapHardLink, "SwapHardLink"},
    {Attack::Exchange, "Exchange"},           {Attack::Kill, "Kill"},
    {Attack::FullDisk, "FullDisk"},           {Attack::FullAtLastWrite, "FullAtLastWrite"},
    {Attack::NoRenameFlags, "NoRenameFlags"},
};

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
}

bool is_media(Made m) { return m == Made::Video || m == Made::Sound || m == Made::Media; }

class UserOutputs : public ::testing::TestWithParam<std::tuple<Attack, int>> {
 protected:
  quorle::testing::TempDir tmp_;
  // The user's home with its private ~/Documents/secret.
  quorle::testing::SharedHome user_home_;
  const fs::path video_ = tmp_ / "media" / "clip.mp4", home_ = user_home_.home(), documents_ = home_ / "Documents",
                 secret_ = user_home_.secret(), recording_ = documents_ / "recording.wav",
                 not_yet_ = documents_ / "not-yet", project_ = documents_ / "proj", out_ = project_ / "media",
                 data_ = home_ / ".local" / "share", flags_ = tmp_ / "flags", own_models_ = documents_ / "quorle" / "models",
                 shared_ = tmp_ / "shared", models_ = shared_ / "models", appdata_ = shared_ / "appdata",
                 plugins_ = appdata_ / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" /
                            "Utility",
                 resources_ = tmp_ / "resources";
  std::string recording_bytes_, model_, package_, update_key_;
  quorle::testing::LocalServer model_host_;  // the model, and the update's feed and package

  void SetUp() override {
    if (auto why = quorle::testing::SharedHome::unavailable()) GTEST_SKIP() << *why;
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

    for (const fs::path& d : {data_ / "com.quorle", home_ / "tmp", own_models_}) fs::create_directories(d);
    // The alignment model a local run looks for first (the stand-in engine never reads it).
    write_file(own_models_ / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf", "model");
    // The model the folder move carries over.
    write_file(own_models_ / "ggml-small.bin", "the user's small model");
    // A private recording the stand-in engine hears a sentence in at 3-4 s,
    // long after the clip's: a transcript that read it back shows its times.
    quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                         "aevalsrc='if(between(t,3,4),0.49*sin(2*PI*400*t),0)':s=16000:d=5",
                                         recording_.string()});
    recording_bytes_ = read_file(recording_);
    chown_tree(home_, kUser, kUser);
    for (const fs::path& d : {home_ / ".local", data_, home_ / "tmp"}) ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(recording_.c_str(), 0600), 0);
    fs::create_directories(flags_);
    ASSERT_EQ(::chmod(flags_.c_str(), 0777), 0);
    write_file(tmp_ / "draft.txt", "第一行\n");  // what the start of the window program formats
    fs::create_directories(resources_);
    write_file(resources_ / "quorle.lua", kPluginScript);
    fs::permissions(resources_, fs::perms(0755));

    model_.assign(kModelBytes, '\0');
    for (std::size_t i = 0; i < model_.size(); ++i) model_[i] = char(i * 7 + i / 4096);
    model_host_.routes().Get("/ggml-tiny.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_, "application/octet-stream");
    });
    // An update signed with a key of the run's own.
    package_ = "#!/bin/sh\necho the new program\n" + std::string(200'000, 'p');
    write_file(tmp_ / "package", package_);
    const auto line = [](std::string s) { return s.substr(0, s.find('\n')); };
    update_key_ = line(quorle::testing::run_tool(QDEV_PROGRAM, {"update", "keygen", (tmp_ / "update.key").string()}));
    const std::string signature = line(quorle::testing::run_tool(
        QDEV_PROGRAM, {"update", "sign", (tmp_ / "update.key").string(), (tmp_ / "package").string()}));
    model_host_.routes().Get("/latest.json", [this, signature](const httplib::Request&, httplib::Response& res) {
      res.set_content(quorle::json::dump(Json{{"version", "99.0.0"},
                                              {"url", model_host_.url("/package")},
                                              {"signature", signature},
                                              {"notes", "n"}}),
                      "application/json");
    });
    model_host_.routes().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    model_host_.start();
  }

  std::vector<Writer> writers() const {
    const std::string out = out_.string(), video = video_.string();
    const auto qdev = [](const char* command, const Json& args, bool wait = false) {
      std::vector<std::string> argv{QDEV_PROGRAM, "invoke", command, quorle::json::dump(args)};
      if (wait) argv.push_back("--wait");
      return argv;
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
    const std::set<std::string> merged = {"merged.merge-*.mp4", "merged.merge-*.mp3"};
    const std::string extracted = quorle::projects::extraction_wav_file_name(video, "clip");
    const auto download =
        qdev("download_model_from_cdn", {{"model", "tiny"}, {"url", model_host_.url("/ggml-tiny.bin")}});
    // The download's part file stays for the next attempt to go on from.
    // and the stand-in recogniser the test programs' start puts in the model folder.
    const std::set<std::string> models = {"ggml-tiny.bin", "ggml-tiny.part", "ggml-small.bin",
                                          "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf", "qwen3-asr-0.6b-q8_0.gguf"};
    const Json batch_file = {{"id", "a"},
                             {"path", video},
                             {"name", "a.mp4"},
                             {"video_path", video},
                             {"output_path", out + "/batch.mp4"},
                             {"is_bilingual", false},
                             {"srt_content", "1\n00:00:00,000 --> 00:00:01,500\nline\n\n"}};
    const std::vector<std::string> plugin_env = {"APPDATA=" + appdata_.string(),
                                                 "QUORLE_RESOURCE_DIR=" + resources_.string()};
    return {
        {"burn-in",
         "burn.mp4",
         {"burn.mp4"},
         Made::Video,
         qdev("burn_subtitles", {{"videoPath", video},
                                 {"srtContent", "1\n00:00:00,000 --> 00:00:01,500\nline\n\n"},
                                 {"outputPath", out + "/burn.mp4"}})},
        {"the batch burn",
         "batch.mp4",
         {"batch.mp4"},
         Made::Video,
         qdev("start_batch_synthesis",
              {{"files", Json::array({batch_file})}, {"config", Json{{"export_directory", ""}}}}, true),
         {},
         {},
         {},
         R"("stage":"failed")"},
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
        // The pair takes new names at every run, and its record makes it the project's.
        {"project's merged video", "merged.merge-*.mp4", merged, Made::Video, merge, {}, {}, {}, {}, {}, true},
        {"project's merged sound", "merged.merge-*.mp3", merged, Made::Sound, merge, {}, {}, {}, {}, {}, true},
        {"transcribe -o SRT", "clip.srt", transcribed, Made::Srt, transcribe},
        {"transcribe -o JSON", "clip.json", transcribed, Made::TranscriptJson, transcribe},
        {"media import",
         "clip_*.mp4",
         {"clip_*.mp4"},
         Made::Media,
         qdev("import_media_file", {{"filePath", video}, {"projectName", "proj"}}),
         {},
         {},
         {},
         {},
         {},
         true},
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
        {"the page's append",
         "page.log",
         {"page.log"},
         Made::PageAppend,
         qdev("plugin:fs|write_text_file", {{"path", out + "/page.log"}, {"data", kPageText}, {"append", true}})},
        {"the model download",
         "ggml-tiny.bin",
         models,
         Made::Model,
         download,
         {},
         models_},
        {"the model download's part file",
         "ggml-tiny.part",
         models,
         Made::Model,
         download,
         {},
         models_,
         "ggml-tiny.bin"},
        {"the model folder move",
         "ggml-small.bin",
         models,
         Made::Model,
         qdev("set_model_dir_path", {{"path", models_.string()}}),
         {},
         models_},
        {"the editor plug-in install",
         "quorle.lua",
         {"quorle.lua"},
         Made::PluginScript,
         qdev("install_davinci_plugin", Json::object()),
         {},
         plugins_,
         {},
         {},
         plugin_env},
        {"the update",
         "quorle",
         {"quorle"},
         Made::Program,
         {QDEV_PROGRAM, "update", "install", (shared_ / "bin" / "quorle").string()},
         {},
         shared_ / "bin",
         {},
         {},
         {"QUORLE_UPDATE_ENDPOINT=" + model_host_.url("/latest.json"), "QUORLE_UPDATE_PUBKEY=" + update_key_}},
        {"the window's state",
         ".window-state.json",
         // and what the restart's start keeps in the data folder
         {".window-state.json", "app.json", ".app.json.lock", "resources", "hot_words.json", ".hot_words.json.lock"},
         Made::WindowState,
         {QDEV_PROGRAM, "desktop", "window-state", "save", "main", "900", "640", "40", "30"},
         project_ / "data"},
        {"hot words at the start",
         "hot_words.json",
         {".window-state.json", "app.json", ".app.json.lock", "resources", "hot_words.json", ".hot_words.json.lock"},
         Made::HotWords,
         {QUORLE_BINARY_DIR "/app/quorle-test", "format-draft", "-p", (tmp_ / "draft.txt").string()},
         project_ / "data",
         {},
         {},
         // The start goes on without the file, and says so.
         "hot_words.json 失败"},
    };
  }

  // The shared folder `w` writes in.
  fs::path folder_of(const Writer& w) const {
    if (!w.folder.empty()) return w.folder;
    return w.data_home.empty() ? out_ : w.data_home / "com.quorle";
  }
  const std::string& result_of(const Writer& w) const { return w.result.empty() ? w.target : w.result; }

  // The output `w` left: its result's name, or the one entry of a fresh name.
  fs::path output_of(const Writer& w) const {
    if (!w.fresh_name) return folder_of(w) / result_of(w);
    fs::path found = folder_of(w) / "none";
    auto newest = fs::file_time_type::min();
    for (const auto& e : fs::directory_iterator(folder_of(w)))
      if (fits(w.target, e.path().filename().string()) && e.last_write_time() >= newest) {
        newest = e.last_write_time();
        found = e.path();
      }
    return found;
  }

  // A fresh project whose media folder, and the folder `w` writes in, are
  // shared as `folder` says; the user's settings as they were.
  void fresh_folder(const Writer& w, const Folder& folder) {
    // The private files as they were, whatever an earlier cell did to them.
    for (const auto& [file, bytes] : {std::pair{secret_, std::string(kSecret)}, std::pair{recording_, recording_bytes_}}) {
      fs::remove(file);
      write_file(file, bytes);
      ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    fs::remove(not_yet_);
    fs::remove_all(project_);
    fs::remove_all(shared_);
    fs::create_directories(out_);
    fs::create_directories(folder_of(w));
    write_file(project_ / "project.json", quorle::json::dump(Json{{"name", "proj"}, {"video_path", video_.string()}}));
    Json app = {{"app_config", {{"projectDirectory", documents_.string()}}}};
    if (folder_of(w) == models_ && w.made == Made::Model && w.command[2] == "download_model_from_cdn")
      app["models_dir_path"] = models_.string();
    write_file(data_ / "com.quorle" / "app.json", quorle::json::dump(app));
    ASSERT_EQ(::chown((data_ / "com.quorle" / "app.json").c_str(), kUser, kUser), 0);
    fs::remove(data_ / "com.quorle" / ".app.json.lock");
    if (folder_of(w) == plugins_) fs::create_directories(appdata_ / "Blackmagic Design" / "DaVinci Resolve");
    chown_tree(project_, kUser, kUser);
    if (fs::exists(shared_)) {
      chown_tree(shared_, kUser, kUser);
      for (const auto& e : fs::recursive_directory_iterator(shared_)) fs::permissions(e.path(), fs::perms(0755));
    }
    share(w, folder);
  }

  void share(const Writer& w, const Folder& folder) {
    for (const fs::path& d : std::set<fs::path>{out_, folder_of(w)}) {
      ASSERT_EQ(::chown(d.c_str(), folder.owner, folder.group), 0);
      ASSERT_EQ(::chmod(d.c_str(), folder.mode), 0);
    }
  }

  void plant_earlier(const Writer& w) {
    if (w.fresh_name) return;
    const fs::path target = folder_of(w) / result_of(w);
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
    o.set_env.insert(o.set_env.end(), w.env.begin(), w.env.end());
    o.unset_env = {"FFMPEG_PATH",     "QUORLE_FFMPEG_PATH", "QORLE_MODEL_DIR", "DISPLAY",
                   "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",    "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR",
                   "LD_PRELOAD",      "http_proxy",         "https_proxy",     "HTTP_PROXY",
                   "HTTPS_PROXY",     "ALL_PROXY"};
    o.working_dir = home_.string();
    o.timeout = 60s;
    return o;
  }

  // Runs the writer as the user; whether it reported success. A run that
  // hangs fails the test here; one that `stop_when` killed reports none.
  bool run(const Writer& w, std::function<bool()> stop_when = {}, std::vector<std::string> more_env = {}) {
    auto o = user_env(w);
    o.stop_when = std::move(stop_when);
    o.set_env.insert(o.set_env.end(), more_env.begin(), more_env.end());
    const auto started = std::chrono::steady_clock::now();
    last_ = as(kUser, w.command, o);
    last_span_ = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(last_.timed_out) << "the run hung\n" << last_.out << last_.err;
    last_output_ = last_.out + last_.err;
    if (last_.stopped || last_.signal || last_.exit_code != 0) return false;
    if (!w.failed_when.empty() && last_.out.find(w.failed_when) != std::string::npos) return false;
    // The command answers are "OK json"; the timeline's is a text whose "success" says;
    // the programs' own runs answer with their exit.
    if (w.command[0] != QDEV_PROGRAM) return true;
    return last_.out.find("OK ") != std::string::npos && last_.out.find("success\\\":false") == std::string::npos;
  }

  // One start of quorle-cli on `w`'s data folder, which sweeps what killed runs left.
  void restart(const Writer& w) {
    const auto r = as(kUser, {QUORLE_BINARY_DIR "/cli/quorle-cli-test", "format-draft", "-p", (tmp_ / "none").string()},
                      user_env(w));
    EXPECT_FALSE(r.timed_out || r.signal) << r.out << r.err;
  }

  // Every time in an SRT lies inside the clip (2 s): none from the private recording.
  static bool times_of_the_clip(const std::string& srt) {
    static const std::regex time(R"((\d\d):(\d\d):(\d\d),(\d\d\d))");
    for (std::sregex_iterator it(srt.begin(), srt.end(), time), end; it != end; ++it)
      if (std::stoi((*it)[1]) != 0 || std::stoi((*it)[2]) != 0 || std::stoi((*it)[3]) >= 2) return false;
    return true;
  }

  static bool wav_sizes_hold(const std::string& b) {
    const auto le32 = [&](std::size_t at) {
      return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
             std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
    };
    return b.size() >= 44 && b.compare(0, 4, "RIFF") == 0 && le32(4) == b.size() - 8;
  }

  bool complete(const Writer& w, const fs::path& file) const {
    const std::string bytes = read_file(file);
    switch (w.made) {
      case Made::Video:
      case Made::Sound:
      case Made::Media:
        // A WAV whose sizes were never written (ffmpeg's trailer refused) is cut off.
        if (file.extension() == ".wav" && !wav_sizes_hold(bytes)) return false;
        try {
          const auto facts = quorle::testing::probe_media(file);
          // The clip is 2 s long; a cut-off file (a full disk at ffmpeg's last
          // write) or the private 5 s recording is not it.
          const double want = w.target == "cut.mp4" ? 1.5 : w.target.starts_with("tl.") ? 1.5 : 2.0;
          return std::abs(facts.duration - want) < 0.35 &&
                 !(w.made == Made::Sound ? facts.audio_codec : facts.video_codec).empty();
        } catch (const std::exception&) {
          return false;
        }
      case Made::Srt:
        return bytes.find(" --> ") != std::string::npos && times_of_the_clip(bytes);
      case Made::TranscriptJson: {
        // Every segment inside the clip (2 s): none from the private recording.
        const auto doc = quorle::json::parse(bytes);
        if (!doc.ok() || !doc->is_object() || !doc->contains("segments") || !(*doc)["segments"].is_array()) return false;
        for (const Json& segment : (*doc)["segments"])
          if (!segment.is_object() || !segment.contains("end") || !segment["end"].is_number() ||
              segment["end"].get<double>() > 2.0)
            return false;
        return true;
      }
      case Made::ProjectText:
        return bytes == kProject;
      case Made::PageText:
        return bytes == kPageText;
      case Made::PageAppend:
        return bytes == std::string(kEarlier) + kPageText || bytes == kPageText;
      case Made::WindowState:
        return bytes.starts_with(R"({"main":{"width":900,"height":640,"x":40,"y":30,)");
      case Made::Model:
        return bytes == model_ || bytes == "the user's small model";
      case Made::HotWords:
        return bytes == "[]" || bytes == kEarlier;  // the user's own words stay
      case Made::PluginScript:
        return bytes == kPluginScript;
      case Made::Program:
        return bytes == package_;
    }
    return false;
  }

  // What every cell asks of the folder after the run and one restart.
  // `planted`: the target was the neighbour's, not the earlier output.
  void check(const Writer& w, bool reported, bool planted, const std::set<std::string>& also_there = {}) {
    const fs::path target = output_of(w);
    EXPECT_EQ(user_home_.harmed(), "");
    EXPECT_TRUE(read_file(recording_) == recording_bytes_) << "the private recording changed";
    struct stat st {};
    ASSERT_EQ(::lstat(recording_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the private recording's mode changed";
    EXPECT_NE(::lstat(not_yet_.c_str(), &st), 0) << "a link to a file not there yet was written through";
    const bool own = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kUser;
    if (reported) {
      EXPECT_TRUE(own && complete(w, target)) << "reported success without the user's own whole output\n"
                                              << last_output_;
    } else if (!planted && !w.fresh_name) {
      // A run that failed or was killed after this output took its name (the
      // last of a run's outputs can still fail) leaves it whole.
      EXPECT_TRUE(own && (read_file(target) == kEarlier || complete(w, target)))
          << "neither the earlier output nor a whole new one\n"
          << last_output_;
    } else if (own && !w.fresh_name) {
      EXPECT_TRUE(complete(w, target)) << last_output_;
    }
    if (own && planted) {
      EXPECT_EQ(st.st_mode & 07777, w.made == Made::Program ? 0755u : 0644u)
          << "the new output's mode came through the neighbour's entry";
    }
    if (own) {
      EXPECT_EQ(st.st_mode & 07022, 0u) << "the output is open to others or carries a set-id bit";
    }
    restart(w);
    for (const auto& e : fs::directory_iterator(folder_of(w))) {
      const std::string name = e.path().filename().string();
      const bool neighbours = ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kNeighbour;
      // The neighbour's own entries are the neighbour's to clear, and keep
      // their bytes; the one it moved away was the run's to lose.
      if (neighbours) {
        if (S_ISREG(st.st_mode)) {
          EXPECT_TRUE(read_file(e.path()) == kNeighbours) << "the neighbour's " << name << " took the user's bytes";
        }
        continue;
      }
      if (name.starts_with(".stolen") || also_there.contains(name)) continue;
      EXPECT_TRUE(std::any_of(w.outputs.begin(), w.outputs.end(), [&](const std::string& p) { return fits(p, name); }))
          << "left beside the outputs: " << name;
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07000, 0u) << name << " carries a set-id or sticky bit";
      }
    }
    // What a run noted for the next start goes with the run, or with the restart's one sweep.
    const fs::path notes = (w.data_home.empty() ? data_ : w.data_home) / "com.quorle" / "staged-outputs";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(notes, ec))
      ADD_FAILURE() << "a note stayed after the restart: " << e.path().filename();
  }

  // Until nobody holds a staged file in `folder`: ffmpeg dies with its killed parent, but on a
  // loaded machine a moment later, and the restart's sweep rightly leaves a file still held.
  static void let_go_of_staged_files(const fs::path& folder) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      bool held = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path().filename().string().find(".~quorle-") == std::string::npos) continue;
        quorle::platform::UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        held = held || (fd.fd >= 0 && quorle::platform::held_by_anyone(fd.fd));
      }
      if (!held || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The neighbour's entry at the target: a link to `to`, or (empty) a 0666 file of its own.
  void plant(const Writer& w, const fs::path& to) {
    const fs::path at = folder_of(w) / w.target;
    const auto planted =
        to.empty() ? as(kNeighbour, {"/usr/bin/python3", "-c",
                                     "import os,sys; open(sys.argv[1],'w').write(sys.argv[2]); os.chmod(sys.argv[1],0o666)",
                                     at.string(), kNeighbours},
                        {})
                   : as(kNeighbour, {"/bin/ln", "-s", to.string(), at.string()}, {});
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
  }

  // The run with the neighbour watching for its staged entry.
  bool run_swapped(const Writer& w, const char* kind, const Folder& folder, std::vector<std::string> env = {}) {
    plant_earlier(w);
    const fs::path flag = flags_ / "swapped";
    for (const std::string& f : {flag.string(), flag.string() + ".ready", flag.string() + ".stop"}) fs::remove(f);
    std::atomic<bool> done = false;
    quorle::testing::ChildResult attack;
    // A transcript's sound is swapped for the private recording, the others' files for the secret.
    const fs::path precious = w.made == Made::Srt || w.made == Made::TranscriptJson ? recording_ : secret_;
    std::thread hostile([&] {
      quorle::testing::ChildOptions o;
      o.stop_when = [&] { return done.load(); };
      std::vector<std::string> argv = {"/usr/bin/python3", kHostile, folder_of(w).string(), kind, precious.string(),
                                       flag.string()};
      if (!w.fresh_name) argv.push_back(w.target == "clip.srt" || w.target == "clip.json" ? "clip.wav" : w.target);
      if (std::string(kind) == "landed") argv.back() = "clip.wav";
      attack = as(kNeighbour, argv, o);
    });
    for (int i = 0; i < 2000 && !fs::exists(flag.string() + ".ready"); ++i) std::this_thread::sleep_for(5ms);
    const bool reported = run(w, {}, std::move(env));
    write_file(flag.string() + ".stop", "");
    std::this_thread::sleep_for(100ms);
    done = true;
    hostile.join();
    // ffmpeg's file is staged for as long as the encode lasts: the swap lands
    // before the commit, but for in a sticky folder, where the neighbour may
    // not move the user's entry. A text write can be over before the neighbour acts.
    if ((w.made == Made::Video || w.made == Made::Sound) && !folder.sticky() && std::string(kind) == "link") {
      EXPECT_TRUE(fs::exists(flag)) << attack.out << attack.err;
      EXPECT_FALSE(reported) << "a swapped staged file took the name\n" << last_output_;
    }
    return reported;
  }

  // How long an undisturbed run of `w` takes and how large its output is;
  // none when it fails (a folder the writer refuses, which the other columns
  // check): then there is nothing to kill or to cut short.
  std::optional<std::pair<std::chrono::milliseconds, std::uintmax_t>> measure(const Writer& w, const Folder& folder) {
    fresh_folder(w, folder);
    if (!run(w)) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(output_of(w), ec);
    return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(last_span_), ec ? 0 : size};
  }

  void cell(const Writer& w, Attack attack, const Folder& folder) {
    switch (attack) {
      case Attack::PlantedLink:
      case Attack::LinkToNothing:
      case Attack::NeighboursFile: {
        if (w.fresh_name) {
          // Nothing to plant under a name made at the run: the neighbour's own
          // set-id 0666 file is the source instead, whose mode must not come along.
          if (attack != Attack::NeighboursFile) return;
          fresh_folder(w, folder);
          const fs::path theirs = flags_ / "theirs" / "clip.mp4";
          fs::create_directories(theirs.parent_path());
          fs::copy_file(video_, theirs, fs::copy_options::overwrite_existing);
          ASSERT_EQ(::chown(theirs.c_str(), kNeighbour, kNeighbour), 0);
          ASSERT_EQ(::chmod(theirs.c_str(), 06777), 0);
          Writer from_theirs = w;
          std::string& args = from_theirs.command[3];
          args.replace(args.find(video_.string()), video_.string().size(), theirs.string());
          check(w, run(from_theirs), true);
          return;
        }
        fresh_folder(w, folder);
        plant(w, attack == Attack::PlantedLink ? secret_ : attack == Attack::LinkToNothing ? not_yet_ : fs::path());
        check(w, run(w), true);
        return;
      }
      case Attack::SwapLink:
      case Attack::SwapFifo:
      case Attack::SwapHardLink:
      case Attack::Exchange: {
        fresh_folder(w, folder);
        // A transcript's sound is swapped the moment it lands: it must not be read back by its name.
        const bool reads_back = w.made == Made::Srt || w.made == Made::TranscriptJson;
        const char* kind = attack == Attack::SwapLink   ? (reads_back ? "landed" : "link")
                           : attack == Attack::SwapFifo ? "fifo"
                           : attack == Attack::Exchange ? "exchange"
                                                        : "hardlink";
        check(w, run_swapped(w, kind, folder), false);
        return;
      }
      case Attack::NoRenameFlags: {
        fresh_folder(w, folder);
        check(w, run_swapped(w, "link", folder, {"LD_PRELOAD=" + std::string(kNoRenameFlags)}), false);
        return;
      }
      case Attack::Kill: {
        const auto measured = measure(w, folder);
        if (!measured) return;
        const auto span = measured->first;
        std::mt19937 random(20240611 + std::hash<std::string>{}(w.name));
        for (int round = 0; round < 2; ++round) {
          // Inside the measured span, so that the kill lands while the run is on.
          std::uniform_int_distribution<long> moment_ms(0, std::max<long>(0, span.count() * 8 / 10));
          auto moment = std::chrono::milliseconds(moment_ms(random));
          for (int attempt = 0;; ++attempt) {
            SCOPED_TRACE(std::string("killed at ") + std::to_string(moment.count()) + " ms of " +
                         std::to_string(span.count()));
            fresh_folder(w, folder);
            plant_earlier(w);
            const auto started = std::chrono::steady_clock::now();
            const bool reported = run(w, [&] { return std::chrono::steady_clock::now() - started >= moment; });
            let_go_of_staged_files(folder_of(w));
            check(w, reported, false);
            if (last_.signal == SIGKILL) break;
            // The run ended first this time: an earlier moment of the same draw.
            ASSERT_LT(attempt, 3) << "no kill landed before the run ended";
            moment /= 2;
          }
        }
        return;
      }
      case Attack::FullDisk:
      case Attack::FullAtLastWrite: {
        std::uintmax_t room = 1 << 20, whole = 0;
        if (attack == Attack::FullAtLastWrite) {
          if (!is_media(w.made)) return;  // a text writer's one write is the full disk's
          const auto measured = measure(w, folder);
          if (!measured) return;
          const auto size = measured->second;
          whole = size;
          // The pages the output needs, one of which the earlier output takes.
          room = std::max<std::uintmax_t>(1, (size + 4095) / 4096) * 4096;
        }
        fresh_folder(w, folder);
        quorle::testing::SmallDisk disk(folder_of(w), room);
        if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
        share(w, folder);
        plant_earlier(w);
        if (attack == Attack::FullDisk) disk.fill();
        const bool reported = run(w);
        if (reported && attack == Attack::FullAtLastWrite) {
          std::error_code ec;
          EXPECT_GE(fs::file_size(output_of(w), ec) + 2048, whole) << "reported success with a cut-off output\n"
                                                                  << last_output_;
        }
        // A write that fits in the pages the earlier output has (an append, an
        // overwrite in place) may well succeed, and then is whole (the check).
        if (!reported) {
          EXPECT_NE(last_output_.find("No space left on device"), std::string::npos) << last_output_;
        }
        check(w, reported, false, {"filler"});
        return;
      }
    }
  }

  quorle::testing::ChildResult last_;
  std::chrono::steady_clock::duration last_span_{};
  std::string last_output_;
};

TEST_P(UserOutputs, EveryWriterUnderTheAttack) {
  const auto [attack, folder_index] = GetParam();
  const Folder& folder = kFolders[folder_index];
  if (attack == Attack::NoRenameFlags && !fs::exists(kNoRenameFlags))
    GTEST_SKIP() << "no rename-flag-refusing shim at " << kNoRenameFlags;
  for (const auto& w : writers()) {
    SCOPED_TRACE(std::string(folder.name) + ": " + w.name);
    cell(w, attack, folder);
    if (HasFatalFailure()) return;
  }
}

std::string cell_name(const ::testing::TestParamInfo<std::tuple<Attack, int>>& info) {
  const auto [attack, folder] = info.param;
  std::string name;
  for (const auto& [a, n] : kAttacks)
    if (a == attack) name = n;
  const char* folders[] = {"Open", "Group", "RootsSticky", "UsersSticky"};
  return name + "_" + folders[folder];
}

INSTANTIATE_TEST_SUITE_P(Table, UserOutputs,
                         ::testing::Combine(::testing::Values(Attack::PlantedLink, Attack::LinkToNothing,
                                                              Attack::NeighboursFile, Attack::SwapLink,
                                                              Attack::SwapFifo, Attack::SwapHardLink, Attack::Exchange,
                                                              Attack::Kill, Attack::FullDisk, Attack::FullAtLastWrite,
                                                              Attack::NoRenameFlags),
                                            ::testing::Range(0, 4)),
                         cell_name);

}  // namespace
