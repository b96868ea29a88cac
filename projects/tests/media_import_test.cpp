/*
 * Checks how audio and video files are read for a project and how the results reach its
 * project.json. The figures and names are tested alone; most other tests use a project under a
 * temp data folder that environment variables point to, with real media made by sox and ffmpeg. A
 * batch reads its files in order, reports progress for each, gathers the failures in its reply and
 * then stores the rest in one step, matching each path to an entry that is already there. A file's
 * failure is therefore only counted, while a failure to store fails the whole batch. The last
 * tests cover saves of whole files and the lock they wait for.
 */
#include "projects/media_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "projects/project_file.h"
#include "projects/project_io.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::json::Json;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;

// The fields come in the record's own order and the figures in single precision, and the exact
// texts below depend on both.
std::string text_of(const ImportMediaProgress& p) { return quorle::records::to_text(p); }

// The overall figure is (index + percent / 100) / total * 100, so index 1 of 2 at 40 gives 70, and
// index 3 of 2 with its percent held to 0 gives 150. The arithmetic is done in floats, and tails
// such as 15.000001 are part of the expected answer: another order of the same steps can change
// them.
TEST(ImportProgress, PayloadTextAndOverallFigure) {
  const struct {
    std::uint64_t index, total;
    float percent;
    std::string text;
  } cases[] = {
      {0, 2, 10,
       R"({"current_file_index":0,"total_files":2,"file_name":"a.wav","stage":"s","file_progress":10.0,"overall_progress":5.0})"},
      {0, 2, 30,
       R"({"current_file_index":0,"total_files":2,"file_name":"a.wav","stage":"s","file_progress":30.0,"overall_progress":15.000001})"},
      {0, 1, 30,
       R"({"current_file_index":0,"total_files":1,"file_name":"a.wav","stage":"s","file_progress":30.0,"overall_progress":30.000002})"},
      {0, 3, 10,
       R"({"current_file_index":0,"total_files":3,"file_name":"a.wav","stage":"s","file_progress":10.0,"overall_progress":3.3333335})"},
      {0, 3, 40,
       R"({"current_file_index":0,"total_files":3,"file_name":"a.wav","stage":"s","file_progress":40.0,"overall_progress":13.333334})"},
      {1, 2, 40,
       R"({"current_file_index":1,"total_files":2,"file_name":"a.wav","stage":"s","file_progress":40.0,"overall_progress":70.0})"},
      // a total of 0 counts as 1; the percentage is held, the overall figure is not
      {0, 0, 150,
       R"({"current_file_index":0,"total_files":1,"file_name":"a.wav","stage":"s","file_progress":100.0,"overall_progress":100.0})"},
      {3, 2, -5,
       R"({"current_file_index":3,"total_files":2,"file_name":"a.wav","stage":"s","file_progress":0.0,"overall_progress":150.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(import_media_progress(c.index, c.total, "a.wav", "s", c.percent)), c.text);
  }
}

// The display name is the last named part of the path, so a final "/" or "/." is passed over. The
// video name then drops the last extension only: clip.final.mp4 gives clip.final, and the leading
// dot of .hidden starts no extension. None of these paths is a readable video, so the name is seen
// through the fallback object.
TEST(VideoRead, NamesAndFallback) {
  TempDir dir;
  const struct {
    std::string path;
    std::string display, video_name;
  } cases[] = {
      {"/v/clip.final.mp4", "clip.final.mp4", "clip.final"},
      {"/v/.hidden", ".hidden", ".hidden"},
      {"/v/noext", "noext", "noext"},
      {"/v/a.", "a.", "a"},
      {"/v/b/", "b", "b"},
      {"/v/b/.", "b", "b"},
      {"/v/..", "/v/..", "/v/.."},  // no last name: the whole path
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_display_name(c.path), c.display);
    auto r = read_video_metadata_or_fallback(c.path);
    EXPECT_TRUE(r.fell_back);
    EXPECT_EQ(r.metadata["video_name"], c.video_name);
  }
  // A text file named .mp4: the fallback object, keys in byte order.
  write_file(dir / "fake.mp4", "not a video");
  auto r = read_video_metadata_or_fallback((dir / "fake.mp4").string());
  EXPECT_TRUE(r.fell_back);
  EXPECT_EQ(quorle::json::dump(r.metadata), R"({"cover_path":"","duration":0.0,"file_path":")" +
                                                (dir / "fake.mp4").string() +
                                                R"(","frame_rate":"0/1","height":0,"video_name":"fake","width":0})");
}

// A project under a temp application data folder, with WAVs from sox and
// MP4s from ffmpeg.
struct Import : ::testing::Test {
  // Declared first because the members below are built from it. Members go in reverse order, so
  // the environment is put back before the folder is removed.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  // The folder of the project the tests call "p". The fixture does not make it, as some tests need
  // it to be absent.
  const fs::path project = dir / "com.quorle" / "p";
  const fs::path file = project / "project.json";
  std::vector<std::string> events;
  // An event is kept as "stage file/overall": 40.0/20.0 is the first of two files at 40 percent.
  ImportProgressSink sink = [this](const ImportMediaProgress& p) {
    events.push_back(p.stage + " " + quorle::json::format_f32(p.file_progress) + "/" +
                     quorle::json::format_f32(p.overall_progress));
  };

  std::string media(const std::string& name) const { return (dir / name).string(); }
  void wav(const std::string& name, const char* seconds) {
    quorle::testing::run_tool("sox", {"-n", "-r", "16000", "-c", "1", media(name), "synth", seconds, "sine", "440"});
  }
  void project_json(const std::string& text) {
    fs::create_directories(project);
    write_file(file, text);
  }
  // Reads the file anew at each call and expects valid JSON there, so a test that stores broken
  // text compares read_file instead.
  Json doc() const { return *quorle::json::parse(read_file(file)); }
};

// The file holds two entries with the same path, one entry that is no object, and keys the import
// does not know. Only the first entry that matches may change, and in it only the keys the import
// writes.
TEST_F(Import, AudioFilesReachTheirEntries) {
  wav("a.wav", "1.5");
  write_file(dir / "b.txt", "text");
  const std::string a = media("a.wav"), b = media("b.txt");
  project_json(R"({"zeta": {"keep": true}, "mediaFiles": [
    {"path": ")" +
               a + R"(", "name": "A", "duration": 99, "custom": [1]},
    {"path": ")" +
               a + R"(", "name": "second with the same path"},
    "not an entry"
  ], "name": "项目"})");

  auto reply = process_multiple_audio("p", {a, b}, sink);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // A file reports 10 when it starts and 40 when it is done, whether it was read or not. The
  // second file's 10 makes (1 + 0.1) / 2, or 55 overall.
  EXPECT_EQ(events, (std::vector<std::string>{"读取音频元数据 10.0/5.0", "音频元数据完成 40.0/20.0",
                                              "读取音频元数据 10.0/55.0", "音频元数据失败 40.0/70.0"}));
  // `success` says that the batch ran and was stored. It stays true beside a failed file, so a
  // caller has to look at `failed` and `errors` as well.
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["processed"], 1);
  EXPECT_EQ((*reply)["failed"], 1);
  ASSERT_EQ((*reply)["errors"].size(), 1u);
  EXPECT_TRUE((*reply)["errors"][0].get<std::string>().starts_with("文件 " + b + ": 无法识别为音频或视频: "))
      << (*reply)["errors"];
  EXPECT_EQ((*reply)["audio_data"][a]["sample_rate"], 16000);

  const Json d = doc();
  EXPECT_EQ(d["zeta"], Json({{"keep", true}}));
  EXPECT_EQ(d["name"], "项目");
  const Json& e = d["mediaFiles"][0];
  EXPECT_EQ(e["name"], "A");
  EXPECT_EQ(e["custom"], Json::array({1}));
  // The stored 99 gives way to the length that was read.
  EXPECT_EQ(e["duration"], 1.5);
  EXPECT_EQ(e["sample_rate"], 16000);
  EXPECT_EQ(e["channels"], 1);
  EXPECT_EQ(e["codec"], "wav");
  EXPECT_EQ(e["bitrate"], 0);
  EXPECT_EQ(e["created_time"], "");
  EXPECT_EQ(e["file_size"], fs::file_size(a));
  EXPECT_TRUE(e["import_time"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(e["last_updated"].is_string());
  EXPECT_EQ(d["mediaFiles"][1], Json({{"path", a}, {"name", "second with the same path"}}));
  EXPECT_EQ(d["mediaFiles"][2], "not an entry");
  // The core's form: sorted keys, two-space indent, no final newline.
  EXPECT_EQ(read_file(file), format_project_json(d));
  // The 17 bytes run from the brace to the colon after the key. "zeta" stood first in the text
  // written above, so this also shows that the keys were sorted.
  EXPECT_EQ(read_file(file).substr(0, 17), "{\n  \"mediaFiles\":");
}

// Sound our own reader does not take still imports, with ffprobe's duration.
TEST_F(Import, AudioInOtherFormatsFallsBack) {
  const std::string m4a = media("talk.m4a");
  quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1.5", "-c:a", "aac", m4a});
  project_json(R"({"mediaFiles": [{"path": ")" + m4a + R"(", "sample_rate": 44100}]})");
  auto reply = process_multiple_audio("p", {m4a}, sink);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["processed"], 1);
  EXPECT_EQ((*reply)["failed"], 0) << (*reply)["errors"];
  // AAC is stored in whole frames, so the length is only near the 1.5 s that were asked for.
  EXPECT_NEAR((*reply)["audio_data"][m4a].value("duration", 0.0), 1.5, 0.1);
  const Json e = doc()["mediaFiles"][0];
  EXPECT_EQ(e["sample_rate"], 44100);  // kept
  // The stream inside is AAC; the field names the kind of file and not the coding of its sound.
  EXPECT_EQ(e["codec"], "m4a");
}

TEST_F(Import, NothingReadOrNoEntryStillBehaves) {
  // No readable file: no project folder is made.
  auto none = process_multiple_audio("p", {media("x.ogg")}, sink);
  // With no file read there is nothing to store, so the missing project is no error here, unlike
  // in the call further down whose file was read.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["processed"], 0);
  EXPECT_EQ((*none)["errors"], Json::array({"文件 " + media("x.ogg") + ": 文件不存在"}));
  EXPECT_FALSE(fs::exists(project));

  events.clear();
  auto empty = process_multiple_audio("p", {}, sink);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(quorle::json::dump(*empty), R"({"audio_data":{},"errors":[],"failed":0,"processed":0,"success":true})");
  EXPECT_TRUE(events.empty());

  // Read, but no project folder: an import makes no project (a deleted one stays deleted).
  wav("a.wav", "0.5");
  auto gone = process_multiple_audio("p", {media("a.wav")}, sink);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "批量保存音频数据失败: 项目文件夹不存在: " + project.string());
  EXPECT_FALSE(fs::exists(project));

  // A folder without project.json yet: it is made holding only an empty mediaFiles.
  events.clear();
  fs::create_directories(project);
  auto twice = process_multiple_audio("p", {media("a.wav"), media("a.wav")}, sink);
  ASSERT_TRUE(twice.ok()) << twice.error();
  // The path is given twice and read twice, with two events each time, but the results are kept by
  // path and so count once.
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ((*twice)["processed"], 1);
  // No entry has this path, and the import adds none: the values are in the reply only.
  EXPECT_EQ(read_file(file), "{\n  \"mediaFiles\": []\n}");
}

TEST_F(Import, AStoreThatFailsLeavesTheFileAsItWas) {
  wav("a.wav", "0.5");
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"mediaFiles not an array", R"({"mediaFiles": "x", "other": 1})",
       "批量保存音频数据失败: Failed to get mediaFiles array"},
      {"not JSON", "{\"mediaFiles\": [", "批量保存音频数据失败: 解析项目文件失败: "},
      {"not an object", "[{\"path\": \"x\"}]", "批量保存音频数据失败: 解析项目文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project_json(c.text);
    auto r = process_multiple_audio("p", {media("a.wav")}, sink);
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared, because the parser's own reason follows it.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(read_file(file), c.text);
  }
  // project.json still holds the last case's array, so the video batch reads its file and then
  // fails at the store.
  quorle::testing::make_test_video(media("a.mp4"), {.seconds = 1, .width = 64, .height = 48, .fps = 10});
  auto video = process_multiple_videos("p", {media("a.mp4")}, sink);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().rfind("批量保存视频数据失败: 解析项目文件失败: ", 0), 0u);
}

TEST_F(Import, ProjectNamesThatLeaveTheRootAreRefused) {
  wav("a.wav", "0.5");
  for (const char* name : {"..", ".", ""}) {
    auto r = process_multiple_audio(name, {media("a.wav")}, sink);
    ASSERT_FALSE(r.ok()) << name;
    // The batch puts its own heading before the reason; save_video_data_to_project answers the
    // bare reason.
    EXPECT_EQ(r.error(), "批量保存音频数据失败: Invalid project name: \"" + std::string(name) + "\"");
    auto v = save_video_data_to_project(name, "/v.mp4", Json::object());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Invalid project name: \"" + std::string(name) + "\"");
  }
  // These are the files that ".." on the one hand, and "." or "" on the other, would have written.
  EXPECT_FALSE(fs::exists(dir / "project.json"));
  EXPECT_FALSE(fs::exists(dir / "com.quorle" / "project.json"));
}

TEST_F(Import, VideosWithFallbackThatKeepsStoredValues) {
  // b is a real video in a container our own reader does not take.
  const std::string a = media("a.mp4"), b = media("b.mkv");
  quorle::testing::make_test_video(a, {.seconds = 2, .width = 320, .height = 240, .fps = 25, .audio = false});
  // b has the very bytes of a under another extension, so it is the file's name that sends it to
  // the fallback.
  fs::copy_file(a, b);
  project_json(R"({"mediaFiles": [
    {"path": ")" +
               b + R"(", "duration": 12.5, "width": 640, "frame_rate": "30/1", "cover_path": "/c.png"},
    {"path": ")" +
               a + R"(", "duration": 7}
  ]})");
  auto reply = process_multiple_videos("p", {a, b}, sink);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(events[0], "读取视频信息 10.0/5.0");
  // b counts as processed although its figures are the fallback's: it is real media that was
  // merely not read in full.
  EXPECT_EQ((*reply)["processed"], 2);
  EXPECT_EQ((*reply)["failed"], 0);
  EXPECT_EQ((*reply)["video_data"][a], Json({{"cover_path", ""},
                                             {"duration", 2.0},
                                             {"file_path", a},
                                             {"frame_rate", "25/1"},
                                             {"height", 240},
                                             {"video_name", "a"},
                                             {"width", 320}}));
  // The reply carries the fallback's 0/1, while the entry below keeps its stored 30/1. The two may
  // differ for a file that fell back.
  EXPECT_EQ((*reply)["video_data"][b]["frame_rate"], "0/1");

  const Json d = doc();
  const Json& eb = d["mediaFiles"][0];  // fell back: stored values stay, missing keys are filled
  EXPECT_EQ(eb["duration"], 12.5);
  EXPECT_EQ(eb["width"], 640);
  EXPECT_EQ(eb["frame_rate"], "30/1");
  EXPECT_EQ(eb["cover_path"], "/c.png");
  EXPECT_EQ(eb["height"], 0);
  EXPECT_EQ(eb["video_name"], "b");
  EXPECT_TRUE(eb["import_time"].is_string());
  const Json& ea = d["mediaFiles"][1];  // read: every key replaced
  EXPECT_EQ(ea["duration"], 2.0);
  EXPECT_EQ(ea["width"], 320);
  EXPECT_EQ(ea["frame_rate"], "25/1");
}

// What ffprobe cannot read as media is a failed file with its reason: not in
// the reply's data, and its entry (the page's card) gets nothing.
TEST_F(Import, FilesThatAreNotMediaFail) {
  write_file(dir / "text.mp4", "just some text, renamed");
  write_file(dir / "empty.mp4", "");
  fs::create_directories(dir / "folder.mp4");
  quorle::testing::make_test_video(media("silent.mp4"), {.seconds = 1, .width = 64, .height = 48, .fps = 10, .audio = false});
  const struct {
    std::string path;
    std::string reason;  // the start of it
    // Picks the batch the path goes to. text.mp4 is tried in both, as both must refuse it;
    // silent.mp4 is a good video and fails only for its missing sound.
    bool as_audio;
  } cases[] = {
      {media("text.mp4"), "无法识别为音频或视频: ", false},
      {media("empty.mp4"), "文件为空", false},
      {media("missing.mp4"), "文件不存在", false},
      {media("folder.mp4"), "不是文件", false},
      {media("text.mp4"), "无法识别为音频或视频: ", true},
      {media("silent.mp4"), "文件中没有音频流", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The entry matches the path, so a file left unchanged shows that nothing was stored for a
    // failed read, and not merely that no entry was found.
    project_json(R"({"mediaFiles": [{"path": ")" + c.path + R"(", "id": "m1"}]})");
    const std::string before = read_file(file);
    events.clear();
    auto reply = c.as_audio ? process_multiple_audio("p", {c.path}, sink) : process_multiple_videos("p", {c.path}, sink);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["processed"], 0);
    EXPECT_EQ((*reply)["failed"], 1);
    ASSERT_EQ((*reply)["errors"].size(), 1u);
    const std::string error = (*reply)["errors"][0];
    EXPECT_TRUE(error.starts_with("文件 " + c.path + ": " + c.reason)) << error;
    EXPECT_TRUE((*reply)[c.as_audio ? "audio_data" : "video_data"].empty());
    EXPECT_TRUE(events.back().starts_with(c.as_audio ? "音频元数据失败" : "视频信息失败")) << events.back();
    // The text above is not in the core's own layout, so equal bytes mean that the file was not
    // written at all, not even with the same values.
    EXPECT_EQ(read_file(file), before);
  }
}

// The entries around `v` are near misses: a path in other letter case, a path that is a number,
// and a second entry with the same path. Index 2 is thus the first match.
struct VideoData : Import {
  const std::string v = "/m/v.mp4";
  void SetUp() override {
    project_json(R"({"mediaFiles": [{"path": "/m/V.mp4"}, {"path": 5},
      {"path": "/m/v.mp4", "duration": 3, "frame_rate": "25/1", "id": "m1"}, {"path": "/m/v.mp4"}]})");
  }
};

// All six keys are set on every call, and one that `data` lacks becomes null: giving only the size
// wipes the stored duration of 3. Values are taken whatever their type, other keys are dropped,
// and data that is no object counts as having none of the six.
TEST_F(VideoData, CopiesSixKeysOntoTheFirstEntry) {
  const struct {
    const char* name;
    Json data;
    Json expected;  // the six keys
  } cases[] = {
      {"size only", Json({{"width", 1920}, {"height", 1080}}),
       Json({{"duration", nullptr},
             {"width", 1920},
             {"height", 1080},
             {"frame_rate", nullptr},
             {"cover_path", nullptr},
             {"video_name", nullptr}})},
      {"any types", Json({{"duration", "x"}, {"video_name", Json::array({1})}, {"extra", 1}}),
       Json({{"duration", "x"},
             {"width", nullptr},
             {"height", nullptr},
             {"frame_rate", nullptr},
             {"cover_path", nullptr},
             {"video_name", Json::array({1})}})},
      {"an array", Json::array({1, 2}),
       Json({{"duration", nullptr},
             {"width", nullptr},
             {"height", nullptr},
             {"frame_rate", nullptr},
             {"cover_path", nullptr},
             {"video_name", nullptr}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is not reset between the cases, so the nulls of a later case also show that the
    // values of the one before were overwritten.
    ASSERT_TRUE(save_video_data_to_project("p", v, c.data).ok());
    Json e = doc()["mediaFiles"][2];
    EXPECT_EQ(e["id"], "m1");
    EXPECT_TRUE(e["import_time"].is_string());
    EXPECT_TRUE(e["last_updated"].is_string());
    // The times vary and the other two are checked or known already. With them gone, the entry
    // must equal the six keys exactly, which also shows that "extra" was not stored.
    for (auto& k : {"import_time", "last_updated", "id", "path"}) e.erase(k);
    EXPECT_EQ(e, c.expected);
    EXPECT_EQ(doc()["mediaFiles"][3], Json({{"path", v}}));
    EXPECT_EQ(doc()["mediaFiles"][0], Json({{"path", "/m/V.mp4"}}));
  }
}

TEST_F(VideoData, MissingEntryWarnsAndConfiguredRootIsIgnored) {
  // A configured project root does not move these projects.
  write_file(dir / "com.quorle" / "app.json",
             R"({"app_config": {"projectDirectory": ")" + (dir / "elsewhere").string() + R"("}})");
  const std::string before = read_file(file);
  ::testing::internal::CaptureStderr();
  auto r = save_video_data_to_project("p", "/m/none.mp4", Json({{"width", 1}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A path without an entry is not an error: the caller gets success, and only the warning on
  // stderr tells.
  ASSERT_TRUE(r.ok()) << r.error();
  // The entry whose path is a number is listed as None, so the indexes still match the places in
  // mediaFiles.
  EXPECT_EQ(err,
            "❌ Warning: Could not find MediaFile for path: /m/none.mp4\nAvailable paths in mediaFiles:\n"
            "  [0]: /m/V.mp4\n  [1]: None\n  [2]: /m/v.mp4\n  [3]: /m/v.mp4\n");
  // Compared as parsed JSON, as the values must stay while the layout may change.
  EXPECT_EQ(doc(), *quorle::json::parse(before));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // A new project's folder gets an empty mediaFiles; no folder is made for a project that has none.
  EXPECT_EQ(save_video_data_to_project("new:one", v, Json::object()).error(),
            "项目文件夹不存在: " + (dir / "com.quorle" / "new_one").string());
  // The colon of "new:one" becomes "_" in the folder's name, by the rule of project_folder_name.
  EXPECT_FALSE(fs::exists(dir / "com.quorle" / "new_one"));
  fs::create_directories(dir / "com.quorle" / "new_one");
  ASSERT_TRUE(save_video_data_to_project("new:one", v, Json::object()).ok());
  EXPECT_EQ(read_file(dir / "com.quorle" / "new_one" / "project.json"), "{\n  \"mediaFiles\": []\n}");

  project_json(R"({"mediaFiles": {"path": "/m/v.mp4"}})");
  auto bad = save_video_data_to_project("p", v, Json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to get mediaFiles array");
  // An object in the place of the array is refused before anything is written, so the text stays
  // as it was.
  EXPECT_EQ(read_file(file), R"({"mediaFiles": {"path": "/m/v.mp4"}})");
}

TEST(WholeFileSaves, ReplaceKeepingPermissionsAndCreateNothingWhenTheFolderIsMissing) {
  TempDir dir;
  const struct {
    const char* name;
    quorle::Result<void> (*save)(const std::string& data, const std::string& path);
    const char* prefix;
  } cases[] = {
      {"project", save_project, "保存项目失败: "},
      {"cut points", save_cut_points, "Failed to save cut points: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir / (std::string(c.name) + ".json");
    // The old text is longer than the new one, so a save that wrote over it without cutting it off
    // would leave a tail behind.
    write_file(target, "a much longer old content that must not survive");
    // A mode with no rights for others shows that the replacement takes the old file's permissions
    // and not a new file's default ones.
    fs::permissions(target, fs::perms(0640));
    ASSERT_TRUE(c.save("[1, \"é\"]", target.string()).ok());
    EXPECT_EQ(read_file(target), "[1, \"é\"]");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    // Empty text is saved as it stands: neither save checks that its data is JSON.
    ASSERT_TRUE(c.save("", target.string()).ok());
    EXPECT_EQ(read_file(target), "");

    auto missing = c.save("{}", (dir / "none" / "x.json").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::string(c.prefix) + "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "none"));
  }
  // Only the targets are left, and project.json's lock file: no temporary file stays behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The lock file stays after the save, named after its target. There is none for "cut
  // points.json", so that save leaves no lock file.
  EXPECT_EQ(names, (std::set<std::string>{".project.json.lock", "cut points.json", "project.json"}));
}

TEST(WholeFileSaves, ProjectJsonWaitsForItsLock) {
  TempDir dir;
  const auto file = dir / "project.json";
  write_file(file, "{}");
  // Declared outside the block on purpose. The future from std::async waits for its task when
  // destroyed; inside the block, after `held`, it would go first and wait for a save that is
  // itself waiting for the lock.
  std::future<quorle::Result<void>> saved;
  {
    // The save runs on another thread of this same process, so the lock has to hold between
    // threads as well as between programs.
    quorle::platform::FileLock held(file);
    saved = std::async(std::launch::async, [&] { return save_project("{\"a\": 1}", file.string()); });
    // A timeout is the wanted answer: a save that finished within the 200 ms would not have waited
    // for the lock.
    EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(read_file(file), "{}");
  }
  ASSERT_TRUE(saved.get().ok());
  EXPECT_EQ(read_file(file), "{\"a\": 1}");
}

}  // namespace
