// The media library commands as the page calls them: events as the window
// receives their text, replies and error texts as the page sees them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "app/tests/command_call.h"
#include "projects/project_file.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// HOME and XDG_DATA_HOME both point at the temporary folder, so a project named "p" lives in
// com.quorle/p below it. `dir` must stay the first member: the two environment overrides read its
// path while they are constructed, and members are destroyed in reverse order.
struct ProjectCommands : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  AppContext app;
  // Held for each push only. The tests read `events` without it, once the command that sends them
  // has returned.
  std::mutex mu;
  std::vector<std::string> events;  // "WINDOW EVENT TEXT"

  void SetUp() override {
    manage_command_state(app.state);
    // Joins the three parts with single spaces, so a test compares one string per event. The
    // window part is "*" in the progress events checked below.
    app.emit_text = [this](const std::string& window, const std::string& event, const std::string& payload) {
      std::lock_guard lock(mu);
      events.push_back(window + " " + event + " " + payload);
    };
  }
  // Builds the name whether or not anything exists there; a nested name such as "com.quorle/p"
  // works too.
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

// One good and one bad file in the same call: the bad one is counted and described in `errors`,
// and the reply as a whole is still a success.
TEST_F(ProjectCommands, AudioImportSendsItsProgressToEveryWindow) {
  testing::run_tool("sox", {"-n", "-r", "8000", "-c", "2", path("a.wav"), "synth", "1", "sine", "300"});
  testing::write_file(dir / "b.txt", "x");
  fs::create_directories(dir / "com.quorle" / "p");
  // The project lists a.wav before the import names it again, and the reply still counts that file
  // as processed.
  testing::write_file(dir / "com.quorle" / "p" / "project.json",
                      R"({"mediaFiles":[{"path":")" + path("a.wav") + R"("}]})");
  const std::string reply = call_command(app, "process_multiple_audio",
                                         {{"projectName", "p"}, {"filePaths", {path("a.wav"), path("b.txt")}}});
  ASSERT_EQ(reply.substr(0, 3), "OK ") << reply;
  // Only the end of the reply is compared. What stands before `errors` is not checked.
  EXPECT_NE(reply.find(R"("errors":["文件 )" + path("b.txt") +
                       R"(: 无法识别为音频或视频: Invalid data found when processing input"],"failed":1,"processed":1,"success":true})"),
            std::string::npos)
      << reply;
  const std::string head = "* import_media_progress ";
  // The overall figure is (index * 100 + file progress) / total: for the second of two files at 10
  // percent, (100 + 10) / 2 = 55. The failed file also ends at 40, so it moves the overall bar as
  // far as a good one. The comparison is on text, so the order of the keys counts as well.
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          head +
              R"({"current_file_index":0,"total_files":2,"file_name":"a.wav","stage":"读取音频元数据","file_progress":10.0,"overall_progress":5.0})",
          head +
              R"({"current_file_index":0,"total_files":2,"file_name":"a.wav","stage":"音频元数据完成","file_progress":40.0,"overall_progress":20.0})",
          head +
              R"({"current_file_index":1,"total_files":2,"file_name":"b.txt","stage":"读取音频元数据","file_progress":10.0,"overall_progress":55.0})",
          head +
              R"({"current_file_index":1,"total_files":2,"file_name":"b.txt","stage":"音频元数据失败","file_progress":40.0,"overall_progress":70.0})",
      }));
}

TEST_F(ProjectCommands, MediaQueries) {
  // 90.5 seconds at 2 frames a second is exactly 181 frames, so the duration comes out as 90.5
  // without a rounding remainder.
  testing::make_test_video(dir / "long.mp4", {.seconds = 90.5, .width = 32, .height = 32, .fps = 2, .audio = false});
  testing::run_tool("sox", {"-n", "-r", "16000", "-c", "1", path("t.wav"), "synth", "0.25", "sine", "300"});
  // The extension is a supported one, so this file gets as far as being opened and fails there,
  // while notes.txt is turned down for its extension.
  testing::write_file(dir / "bad.wav", "RIFF but not really");
  testing::write_file(dir / "notes.txt", "x");
  testing::write_file(dir / "text.mp4", "x");
  // For a file that cannot be read as video, get_video_data answers OK with zeros and a rate of
  // 0/1, while get_video_duration answers an error for the same file. `video_name` is the file
  // name without its extension.
  const std::string fallback = R"(OK {"cover_path":"","duration":0.0,"file_path":")" + path("text.mp4") +
                               R"(","frame_rate":"0/1","height":0,"video_name":"text","width":0})";
  // The arguments and replies hold paths below the temporary folder, so the table is built inside
  // the test, after the fixture has made that folder.
  const struct {
    const char* command;
    Json args;
    std::string reply;  // a prefix where the rest depends on the machine
  } cases[] = {
      {"get_video_duration", {{"filePath", path("long.mp4")}}, "OK 90.5"},
      {"get_video_duration", {{"filePath", path("text.mp4")}}, "ERR "},
      {"get_video_duration", Json::object(), "ERR invalid args `filePath` for command `get_video_duration`"},
      {"get_audio_data", {{"filePath", path("notes.txt")}}, "ERR Unsupported audio format: txt"},
      {"get_audio_data", {{"filePath", path("bad.wav")}, {"projectName", nullptr}}, "ERR Failed to open WAV file: "},
      {"get_audio_data",
       {{"filePath", path("t.wav")}, {"projectName", "p"}},
       R"(OK {"audio_name":"t","bitrate":0,"channels":1,"codec":"wav","created_time":"","duration":0.25,"file_path":")" +
           path("t.wav")},
      {"get_audio_data",
       {{"filePath", path("t.wav")}},
       R"(OK {"audio_name":"t","bitrate":0,"channels":1,"codec":"wav","created_time":"","duration":0.25,"file_path":")" +
           path("t.wav")},
      {"get_video_data", {{"filePath", path("text.mp4")}}, fallback},
      {"get_video_data", {{"filePath", path("text.mp4")}, {"projectName", nullptr}}, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + json::dump(c.args));
    const std::string r = call_command(app, c.command, c.args);
    // A reply shorter than the expected prefix is compared whole and so fails. A bare "ERR " row
    // checks only that the call is refused, not the wording.
    EXPECT_EQ(r.substr(0, c.reply.size()), c.reply) << r;
  }
  // An NTSC rate is told as it is, not rounded down to 29.
  testing::run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-frames:v",
                               "30", "-c:v", "libx264", path("ntsc.mp4")});
  // 30000/1001 is about 29.97003; in thousandths and rounded that is 29970, hence the rate
  // 29970/1000.
  const std::string ntsc = call_command(app, "get_video_data", {{"filePath", path("ntsc.mp4")}});
  EXPECT_NE(ntsc.find(R"("frame_rate":"29970/1000","height":48,)"), std::string::npos) << ntsc;
  // None of these queries reports progress, whether it succeeds or fails.
  EXPECT_TRUE(events.empty());
  // One of the rows names the project "p": reading audio data for a project must not create its
  // folder, nor the folder that holds the projects.
  EXPECT_FALSE(fs::exists(dir / "com.quorle"));
}

TEST_F(ProjectCommands, VideoDataAndCutPoints) {
  // Joined to the projects folder, ".." would lead to the temporary folder itself, which is why
  // the next check looks for a project.json there.
  EXPECT_EQ(call_command(app, "save_video_data_to_project",
                         {{"projectName", ".."}, {"filePath", "/v.mp4"}, {"videoData", nullptr}}),
            "ERR Invalid project name: \"..\"");
  EXPECT_FALSE(fs::exists(dir / "project.json"));
  // No project folder is made by a save.
  EXPECT_EQ(call_command(app, "save_video_data_to_project",
                         {{"projectName", "p"}, {"filePath", "/v.mp4"}, {"videoData", {{"width", 1920}}}}),
            "ERR 项目文件夹不存在: " + path("com.quorle/p"));
  EXPECT_FALSE(fs::exists(dir / "com.quorle" / "p"));
  fs::create_directories(dir / "com.quorle" / "p");
  // The same call that was refused above succeeds once the folder exists, even though the folder
  // holds no project.json yet.
  EXPECT_EQ(call_command(app, "save_video_data_to_project",
                         {{"projectName", "p"}, {"filePath", "/v.mp4"}, {"videoData", {{"width", 1920}}}}),
            "OK null");
  // The file is made with an empty media list. The data sent for /v.mp4 does not add an entry, so
  // the width 1920 appears nowhere in it.
  EXPECT_EQ(testing::read_file(dir / "com.quorle" / "p" / "project.json"), "{\n  \"mediaFiles\": []\n}");
  EXPECT_EQ(call_command(app, "save_cut_points", {{"cutPoints", "[]"}, {"filePath", path("cuts.json")}}), "OK null");
  // The cut points travel as a string, and the file holds exactly that string.
  EXPECT_EQ(testing::read_file(dir / "cuts.json"), "[]");
}

TEST_F(ProjectCommands, ExtractionAndPeaksSendTheirProgressToEveryWindow) {
  testing::make_test_video(dir / "a.mp4", {.seconds = 1, .width = 32, .height = 32, .fps = 5});
  // The file is the second of four, so its progress starts from 100 of 400: 35 percent gives (100
  // + 35) / 4 = 33.75, and 50 percent gives 37.5.
  const std::string reply = call_command(app, "extract_audio_from_video_command",
                                         {{"videoPath", path("a.mp4")},
                                          {"outputDir", path("out")},
                                          {"videoName", "A"},
                                          {"currentFileIndex", 1},
                                          {"totalFiles", 4}});
  ASSERT_EQ(reply.substr(0, 3), "OK ") << reply;
  // The output is named after the video file, "a", not after `videoName`, "A"; the events carry
  // the latter.
  EXPECT_NE(reply.find(path("out") + "/a_audio_"), std::string::npos) << reply;
  // With fewer than two events, front and back would be the same one, or would not exist.
  ASSERT_GE(events.size(), 2u);
  const std::string head = "* import_media_progress ";
  EXPECT_EQ(events.front(),
            head + R"({"current_file_index":1,"file_name":"A","file_progress":35.0,"overall_progress":33.75,)"
                   R"("stage":"提取视频音频","total_files":4})");
  EXPECT_EQ(events.back(),
            head + R"({"current_file_index":1,"file_name":"A","file_progress":50.0,"overall_progress":37.5,)"
                   R"("stage":"视频音频提取完成","total_files":4})");

  // The peaks' events are compared as a complete list below, so those of the extraction must go
  // first.
  events.clear();
  testing::run_tool("sox", {"-n", "-r", "8000", "-c", "1", path("s1.wav"), "synth", "1", "sine", "300"});
  // A total of 0 is reported as 1 in the events, so the overall progress equals the file's own.
  // The index is left out and counts as 0, and a null duration is accepted.
  const std::string peaks = call_command(
      app, "generate_waveform_peaks_json",
      {{"inputPath", path("s1.wav")}, {"outputDir", path("peaks")}, {"totalFiles", 0}, {"duration", nullptr}});
  ASSERT_EQ(peaks.substr(0, 3), "OK ") << peaks;
  EXPECT_NE(peaks.find(R"("peak_count":2000)"), std::string::npos) << peaks;
  EXPECT_EQ(events, (std::vector<std::string>{
                        head + R"({"current_file_index":0,"total_files":1,"file_name":"s1.wav","stage":"生成波形数据",)"
                               R"("file_progress":55.0,"overall_progress":55.0})",
                        head + R"({"current_file_index":0,"total_files":1,"file_name":"s1.wav","stage":"波形数据完成",)"
                               R"("file_progress":100.0,"overall_progress":100.0})"}));
}

TEST_F(ProjectCommands, LibraryCommandReplies) {
  // Neither the upper-case extension nor content that is no video stops an import.
  testing::write_file(dir / "Clip.MP4", "x");
  // The two timeline commands report bad JSON differently: timeline_to_media_command answers OK
  // with a string that itself holds JSON with `error` and `success`, while timeline_to_mp3_command
  // answers ERR. In "{} x" the stray x is the fourth character, hence column 4. An import without
  // a project returns the path it was given; with one, the name is trimmed (" Demo " becomes Demo)
  // and the copy's name starts with "Clip_".
  const struct {
    const char* command;
    Json args;
    std::string reply;  // a prefix where the rest depends on the run
  } cases[] = {
      {"timeline_to_media_command",
       {{"timelineDataJson", "{} x"}, {"projectDir", path("p")}, {"timelineName", "t"}},
       R"(OK "{\"error\":\"Invalid timeline JSON: trailing characters at line 1 column 4\",\"result\":{},\"success\":false}")"},
      {"timeline_to_mp3_command",
       {{"timelineDataJson", "{}"}, {"projectDir", path("p")}, {"timelineName", "t"}},
       R"(OK {"audio_file":")" + path("p/media/t.mp3") + R"(","audio_duration":0.0,"project_dir":")" + path("p") +
           R"("})"},
      {"timeline_to_mp3_command",
       {{"timelineDataJson", "[1]"}, {"projectDir", path("p")}, {"timelineName", "t"}},
       "ERR Invalid input: Invalid timeline JSON: "},
      {"create_new_video",
       {{"projectName", ".."}, {"videoPaths", Json::array({path("a.mp4")})}},
       "ERR Invalid project name: \"..\""},
      {"create_new_video",
       {{"projectName", "p"}, {"videoPaths", Json::array()}, {"outputName", nullptr}},
       "ERR No video paths given"},
      {"import_media_file",
       {{"filePath", path("Clip.MP4")}, {"projectName", nullptr}},
       "OK \"" + path("Clip.MP4") + "\""},
      {"import_media_file",
       {{"filePath", path("Clip.MP4")}, {"projectName", " Demo "}},
       "OK \"" + path("com.quorle/Demo/media/Clip_")},
      {"import_media_file", {{"filePath", path("song.flac")}}, "ERR File does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + json::dump(c.args));
    const std::string r = call_command(app, c.command, c.args);
    EXPECT_EQ(r.substr(0, c.reply.size()), c.reply) << r;
  }
  // An empty timeline and the single-file imports finish without a progress event.
  EXPECT_TRUE(events.empty());
}

// Only a create (a new project, a merge or an import into one) makes a project's
// folder: a command writing its output into a project deleted meanwhile says so
// and makes nothing of it again.
TEST_F(ProjectCommands, NoCommandMakesTheFolderOfAGoneProject) {
  testing::make_test_video(dir / "a.mp4", {.seconds = 1, .width = 32, .height = 32, .fps = 5});
  testing::run_tool("sox", {"-n", "-r", "8000", "-c", "1", path("s1.wav"), "synth", "1", "sine", "300"});
  // This lies where the projects live and is never created here, so it looks just like a project
  // that was deleted.
  const std::string gone = path("com.quorle/gone");
  // The output is given at different depths: the project folder itself, a folder in it, or a file
  // two levels down. In each case the command has to find out from the path that the project
  // "gone" is meant.
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"extract_audio_from_video_command",
       {{"videoPath", path("a.mp4")}, {"outputDir", gone + "/media"}, {"videoName", "A"}, {"currentFileIndex", 0},
        {"totalFiles", 1}}},
      {"generate_waveform_peaks_json",
       {{"inputPath", path("s1.wav")}, {"outputDir", gone + "/media"}, {"totalFiles", 1}, {"duration", nullptr}}},
      {"timeline_to_mp3_command", {{"timelineDataJson", "{}"}, {"projectDir", gone}, {"timelineName", "t"}}},
      {"burn_subtitles",
       {{"videoPath", path("a.mp4")},
        {"srtContent", "1\n00:00:00,000 --> 00:00:01,000\nx\n"},
        {"outputPath", gone + "/exports/a.mp4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string r = call_command(app, c.command, c.args);
    EXPECT_NE(r.find("项目 \"gone\" 已不存在"), std::string::npos) << r;
    // Checked after each command, so a folder made by one is reported under that command's trace.
    EXPECT_FALSE(fs::exists(gone));
  }
}

}  // namespace
}  // namespace quorle::app

namespace quorle::app {
namespace {

// The window's save of the open project and its emptying of cli_result.json,
// against the writers of other programs on the same files.
struct SharedProjectFiles : ProjectCommands {
  // Outside com.quorle on purpose of the calls used here: they take the project by its folder
  // path, not by its name.
  fs::path folder() const { return dir.path() / "proj"; }
  // For files known to exist and to parse: the result of the parse is dereferenced unchecked.
  Json file(const char* name) const { return *json::parse(testing::read_file(folder() / name)); }
  // `record` is the whole project, needed when there is no file to change yet. When it is null the
  // key is left out of the arguments altogether, rather than sent as null.
  std::string save(const Json& changes, const Json& record = Json()) {
    Json args{{"projectDir", folder().string()}, {"changes", changes}};
    if (!record.is_null()) args["record"] = record;
    return call_command(app, "save_project_changes", args);
  }
};

TEST_F(SharedProjectFiles, TheWindowsSaveKeepsWhatABatchWroteMeanwhile) {
  // A new project (the skeleton its create made): its file is written whole.
  fs::create_directories(folder());
  const Json record = {{"name", "proj"}, {"mediaFiles", Json::array({{{"id", "a"}, {"segments", {"a1"}}},
                                                                      {{"id", "b"}, {"segments", Json::array()}}})}};
  ASSERT_EQ(save(Json{{"set", {{"name", "proj"}}}}, record), "OK " + json::dump(record));

  // A batch and the window write one file each, 30 times at once.
  constexpr int kRounds = 30;
  // An ASSERT in here leaves only the lambda, so the test itself goes on to the join and the final
  // comparison.
  std::thread batch([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_FALSE(projects::edit_project_json(folder(), [&](Json& doc) -> Result<projects::ProjectEdit> {
        // Index 1 stays the entry "b" because neither writer adds, removes or reorders entries.
        doc["mediaFiles"][1]["segments"] = {"batch " + std::to_string(i)};
        return projects::ProjectEdit::Write;
      }));
  });
  for (int i = 0; i < kRounds; ++i) {
    // Names only the segments of "a". The batch's lines in "b" are not part of the change, so a
    // save that wrote back an older copy of the list would lose them.
    const std::string reply =
        save({{"media", {{{"id", "a"}, {"path", ""}, {"set", {{"segments", {"edit " + std::to_string(i)}}}}}}}});
    ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  }
  batch.join();
  const Json files = file("project.json")["mediaFiles"];
  // Both last rounds must survive, "edit 29" and "batch 29". If either writer had overwritten the
  // other with an older copy, one of them could show an earlier round.
  EXPECT_EQ(files[0]["segments"], Json({"edit " + std::to_string(kRounds - 1)}));
  EXPECT_EQ(files[1]["segments"], Json({"batch " + std::to_string(kRounds - 1)}));

  // The reply is the file as it is now, so the window sees the batch's lines.
  const std::string reply = save(Json{{"set", {{"lastModified", "now"}}}});
  // This save changes only `lastModified`, so the batch's text can have come into the reply only
  // from the file.
  EXPECT_NE(reply.find("batch " + std::to_string(kRounds - 1)), std::string::npos) << reply;

  // A malformed change is refused.
  EXPECT_EQ(save(Json{{"removed", {1}}}), "ERR invalid project changes: `removed` and `order` hold media file ids");
}

// Only a project of ours, or the skeleton of a new one, takes a save: the
// folder of another program's project.json, or one a delete kept for the
// user's files, is not made a project, and a folder that is gone is not made.
TEST_F(SharedProjectFiles, ASaveTouchesNoFolderThatIsNotAProject) {
  // Each case sends this full record, which is enough to create a project in an empty folder. What
  // refuses the save is therefore the state of the folder.
  const Json record = {{"name", "proj"}, {"mediaFiles", Json::array()}};
  const std::string refused = "ERR 不是项目目录: " + folder().string();
  const struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // none: no folder
    std::string reply;
  } cases[] = {
      {"no folder", {}, "ERR 项目文件夹不存在: " + folder().string()},
      {"a web site's project.json", {{"project.json", R"({"name":"my-site","version":"1.0.0"})"}}, refused},
      {"a project.json that is not JSON", {{"project.json", "{"}}, refused},
      {"a folder kept for the user's files", {{"notes.txt", "mine"}, {"media/clip.mp4", "clip"}}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a folder; the first one lists no files and so keeps it missing.
    fs::remove_all(folder());
    for (const auto& [name, bytes] : c.files) {
      fs::create_directories((folder() / name).parent_path());
      testing::write_file(folder() / name, bytes);
    }
    EXPECT_EQ(save(Json{{"set", {{"name", "proj"}}}}, record), c.reply);
    if (c.files.empty()) {
      EXPECT_FALSE(fs::exists(folder()));
    }
    // Counts regular files at any depth. The walk is skipped for the case without a folder,
    // because the iterator throws on a missing path.
    std::size_t entries = 0;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(testing::read_file(folder() / name), bytes) << name;
    if (!c.files.empty())
      for (auto it = fs::recursive_directory_iterator(folder()); it != fs::recursive_directory_iterator(); ++it)
        entries += it->is_regular_file();
    // Together with the byte comparison this shows that nothing was added, replaced or removed.
    // For the kept folder the count is 2: notes.txt and media/clip.mp4.
    EXPECT_EQ(entries, c.files.size());  // no record, no lock file added
  }
}

// The window saves while another program deletes the project: the project
// is gone afterwards, round after round, and no save brings its folder back.
TEST_F(SharedProjectFiles, ASaveRacingADeleteNeverBringsTheProjectBack) {
  const Json record = {{"id", "project-1"}, {"name", "proj"}, {"mediaFiles", Json::array()}};
  int saved = 0, refused = 0;
  // Even rounds delete a folder with nothing but the project in it, which answers true and leaves
  // no folder. Odd rounds add a user's file, which answers false and leaves the folder with that
  // file alone.
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    fs::create_directories(folder());
    ASSERT_EQ(save(Json{{"set", {{"name", "proj"}}}}, record).rfind("OK ", 0), 0u);
    if (round % 2) testing::write_file(folder() / "notes.txt", "the user's");  // a folder kept after the delete
    // Atomic because the deleting thread sets it while the saving loop reads it.
    std::atomic<bool> deleted = false;
    std::thread deleter([&] {
      // The delay moves by 7 microseconds a round and wraps below 400 (round 57 waits 399, round
      // 58 waits 6), so the delete meets the saves at different points.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 7 % 400));
      const std::string r = call_command(app, "delete_project_folder", {{"path", folder().string()}});
      EXPECT_EQ(r, round % 2 ? "OK false" : "OK true");
      deleted = true;
    });
    // Saves until the delete has answered, with 200 as the limit. A save that lands after the
    // folder is gone but before the flag is set counts as refused.
    for (int i = 0; !deleted && i < 200; ++i) {
      const std::string r = save(Json{{"set", {{"lastModified", std::to_string(i)}}}}, record);
      (r.rfind("OK ", 0) == 0 ? saved : refused)++;
    }
    deleter.join();
    // The strongest attempt to bring the project back: the full record is sent once the delete is
    // certainly over. It has to fail both for the missing folder and for the one that holds only
    // notes.txt.
    const std::string after = save(Json{{"set", {{"lastModified", "after"}}}}, record);
    EXPECT_EQ(after.rfind("ERR ", 0), 0u) << after;
    EXPECT_FALSE(fs::exists(folder() / "project.json"));
    if (round % 2) {
      std::set<std::string> left;
      // Lists every name at the top level, so a leftover lock or temporary file would show up too.
      for (const auto& e : fs::directory_iterator(folder())) left.insert(e.path().filename().string());
      EXPECT_EQ(left, std::set<std::string>{"notes.txt"});
    } else {
      EXPECT_FALSE(fs::exists(folder()));
    }
    fs::remove_all(folder());
    // Stops at the first bad round instead of repeating the same failure up to 150 times.
    if (HasFailure()) break;
  }
  // Over all rounds both outcomes must have occurred; otherwise the saves never ran on both sides
  // of a delete and the checks above would prove little. The saves before and after each race are
  // not counted.
  EXPECT_GT(saved, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(SharedProjectFiles, ClearingCliResultsRemovesOnlyTheEntriesTaken) {
  struct Case {
    const char* name;
    const char* file;  // cli_result.json now; null: none
    Json taken;
    std::string reply;
    Json left;  // its media files afterwards; null: the file as it was
  };
  // `y` has segments so that one case can send the same path without them and fail to match.
  const Json x = {{"path", "/x.wav"}}, y = {{"path", "/y.wav"}, {"segments", {"s"}}}, z = {{"path", "/z.wav"}};
  // An entry is removed only if it equals a taken one as a whole, not just by path. A taken entry
  // that is not in the file, such as /never.wav, is ignored. `left` in the reply is the number of
  // entries that remain: taking x and z out of x, y, z leaves 1.
  const std::vector<Case> cases = {
      {"an entry a run added after the window read the file stays",
       R"({"id": "i", "name": "proj", "mediaFiles": [{"path": "/x.wav"}, {"path": "/y.wav", "segments": ["s"]}, {"path": "/z.wav"}]})",
       Json::array({x, z, {{"path", "/never.wav"}}}), R"(OK {"left":1})", Json::array({y})},
      {"an entry that changed since it was read is not the one taken",
       R"({"mediaFiles": [{"path": "/y.wav", "segments": ["s"]}]})", Json::array({{{"path", "/y.wav"}}}),
       R"(OK {"left":1})", Json::array({y})},
      {"no file: nothing to clear, none made", nullptr, Json::array({x}), R"(OK {"left":0})", Json()},
      {"a file that does not parse is left alone", "{", Json::array({x}), "ERR 解析 CLI 结果文件失败", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (c.file) testing::write_file(folder() / "cli_result.json", c.file);
    EXPECT_EQ(call_command(app, "clear_cli_result_entries", {{"projectDir", folder().string()}, {"mediaFiles", c.taken}}),
              c.reply);
    // A null `left` covers two cases: a file that must not appear, and one that must keep its
    // exact bytes. Neither may reach file() below, which needs JSON that parses.
    if (c.left.is_null()) {
      EXPECT_EQ(fs::exists(folder() / "cli_result.json"), c.file != nullptr);
      if (c.file) {
        EXPECT_EQ(testing::read_file(folder() / "cli_result.json"), c.file);
      }
      continue;
    }
    const Json after = file("cli_result.json");
    EXPECT_EQ(after["mediaFiles"], c.left);
    // Neither input has this key, so the command adds it, even in the case where no entry was
    // removed.
    EXPECT_TRUE(after["updatedAt"].is_string());
  }
}

}  // namespace
}  // namespace quorle::app
