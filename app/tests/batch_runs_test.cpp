// Whole translation and burn-in runs as the developer tool starts them
// (`qdev invoke ... --wait`): project files written here, the stand-in AI
// service on 127.0.0.1 and the real ffmpeg.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "records/json.h"
#include "testing/ai_service.h"
#include "testing/ffmpeg_stand_ins.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/run_program.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::AiServiceStandIn;

// Expected in brackets behind the failed stage when a burn-in would write over its own source.
const std::string kSameFile = "输出文件不能与输入视频相同，请修改输出目录或文件名";

// Two cues of 1.5 seconds each. The text ends with an empty line, while the files a run writes end
// with a single line break, so an untouched file can be told from a rewritten one even when the
// words are the same.
const std::string kClipSrt =
    "1\n00:00:00,000 --> 00:00:01,500\n今天天气很好\n\n2\n00:00:01,500 --> 00:00:03,000\n我们去公园\n\n";
// The same two cues as JSON. The ids count from 0, and the lang and language keys are there so
// that a test can see them dropped.
const std::string kClipJson =
    R"({"generated_at":"2026-01-01T00:00:00+00:00","lang":"zh","language":"zh","segments":[)"
    R"({"end":1.5,"id":0,"start":0.0,"text":"今天天气很好","words":[]},)"
    R"({"end":3.0,"id":1,"start":1.5,"text":"我们去公园","words":[]}]})";

// What one qdev process printed: its answer line and its events in the order they came.
struct Invoked {
  std::string answer;  // "OK json" or "ERR text"
  std::vector<std::pair<std::string, Json>> events;

  // "stage index/total", the error in brackets, and the token counts of a
  // translation event.
  std::vector<std::string> stages(const std::string& event) const {
    // One line per event of the given name. "完成 0/2 10/5" is the stage, the file's index counted
    // from 0, the number of files, and the input and output tokens. The closing event of a
    // finished run has an index equal to the number of files, such as 2/2.
    std::vector<std::string> out;
    for (const auto& [name, p] : events) {
      if (name != event) continue;
      std::string s = fmt::format("{} {}/{}", p["stage"].get<std::string>(), p["current_file_index"].get<int>(),
                                  p["total_files"].get<int>());
      if (p["error"].is_string()) s += " (" + p["error"].get<std::string>() + ")";
      // Burn-in events have no token fields, so their lines end after the index or the error.
      if (p.contains("input_tokens"))
        s += fmt::format(" {}/{}", p["input_tokens"].get<std::uint64_t>(), p["output_tokens"].get<std::uint64_t>());
      out.push_back(s);
    }
    return out;
  }
};

// Gives each test a home folder of its own. Since each invoke starts a new process, state passes
// from one call to the next through the files in that folder, as it does across restarts.
class BatchRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(transcriptions_);
    // Holds a session but no batch task, so a task found later was stored by the run under test.
    testing::write_file(data_ / "app.json", R"({"user_session":{"user":{"key":"tok-batch-5c1"}}})");
  }

  // Runs one command in a new process and waits for the batch to end. The strings in more are put
  // after --wait, and ffmpeg, when given, names the program to use in place of the real one.
  Invoked invoke(const std::string& command, const Json& args, const std::vector<std::string>& more = {},
                 const std::optional<std::string>& ffmpeg = std::nullopt) {
    std::vector<std::string> argv{QDEV_PROGRAM, "invoke", command, json::dump(args), "--wait"};
    argv.insert(argv.end(), more.begin(), more.end());
    // These two folders must agree with data_ and transcriptions_ below, or the process would work
    // on files that the test does not see.
    std::map<std::string, std::optional<std::string>> env = {{"HOME", tmp_.path().string()},
                                                             {"XDG_DATA_HOME", (tmp_ / "data").string()}};
    if (ffmpeg) env["QUORLE_FFMPEG_PATH"] = *ffmpeg;
    auto r = testing::run_program(argv, env);
    // Both codes are accepted because some tests expect an ERR answer; with any other code the
    // process's stderr is shown.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    Invoked run;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("OK ") || line.starts_with("ERR ")) run.answer = line;
      if (!line.starts_with("EVENT ")) continue;
      // An event line is "EVENT ", the name, a blank and the JSON. The name starts at 6, the
      // length of the prefix, and ends at the next blank; the rest of the line is the payload.
      const auto space = line.find(' ', 6);
      auto payload = json::parse(line.substr(space + 1));
      // A payload that does not parse is left out and then shows up as a missing stage in the
      // comparison.
      if (payload) run.events.emplace_back(line.substr(6, space - 6), *payload);
    }
    return run;
  }
  // Starts a translation of the named files. Nothing is created under /media: a run finds its
  // input through the base name, so "clip.mp4" leads to clip.srt and clip.json in transcriptions_.
  Invoked translate(const std::vector<std::string>& names, Json config, const std::vector<std::string>& more = {}) {
    Json files = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
      files.push_back(Json{{"id", fmt::format("f{}", i)}, {"path", "/media/" + names[i]}, {"name", names[i]}});
    // Must be the name of the project folder in transcriptions_.
    config["project_name"] = "demo";
    config["export_directory"] = "";
    return invoke("start_batch_translation", Json{{"files", files}, {"config", config}}, more);
  }
  // Reads the file itself and not a command's answer, so no correction of an interrupted task gets
  // in between. A key that is not there gives null.
  Json stored(const std::string& key) {
    auto doc = json::parse(testing::read_file(data_ / "app.json"));
    return doc ? (*doc)[key] : Json();
  }
  // Writes the pair that a transcription leaves. The JSON is the same two cues even when another
  // SRT text is passed.
  void transcription(const std::string& base, const std::string& srt = kClipSrt) {
    testing::write_file(transcriptions_ / (base + ".srt"), srt);
    testing::write_file(transcriptions_ / (base + ".json"), kClipJson);
  }
  std::string file(const std::string& name) { return testing::read_file(transcriptions_ / name); }

  // Declared first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  testing::TempDir tmp_;
  AiServiceStandIn ai_;
  const fs::path data_ = tmp_ / "data" / "com.quorle";
  const fs::path transcriptions_ = tmp_ / "Documents" / "quorle" / "demo" / "transcriptions";
};

// The file without a transcription is skipped and does not stop the run. No hot-word list is
// written here, yet the replacement stage is still reported.
TEST_F(BatchRuns, TranslateModeReplacesTheTranscriptionAndSkipsFilesWithoutOne) {
  transcription("clip");
  const Invoked run = translate({"clip.mp4", "gone.mp4"},
                                Json{{"translation_mode", "translate"}, {"enable_ai_hot_words_replace", true}});
  EXPECT_TRUE(run.answer.starts_with(R"(OK {"id":"batch_translation_)")) << run.answer;
  // The token counts are totals of the run and appear on the events that close a file or the run;
  // the events in between show 0/0. The skipped file therefore repeats the 10/5 of the first.
  EXPECT_EQ(run.stages("batch_translation_progress"),
            (std::vector<std::string>{"准备中 0/2 0/0", "翻译中 0/2 0/0", "AI 热词替换中 0/2 0/0", "完成 0/2 10/5",
                                      "翻译中 1/2 0/0",
                                      "跳过 1/2 (gone.mp4 未转录，已跳过) 10/5", "全部完成 2/2 10/5"}));
  EXPECT_EQ(file("clip.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\nEN 今天天气很好\n\n2\n00:00:01,500 --> 00:00:03,000\nEN 我们去公园\n");
  // The rewritten document keeps the times but no longer has the two language keys of its source.
  auto doc = json::parse(file("clip.json"));
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "segments"}));
  ASSERT_EQ((*doc)["segments"].size(), 2u);
  EXPECT_EQ((*doc)["segments"][1]["text"], "EN 我们去公园");
  EXPECT_EQ((*doc)["segments"][1]["start"], 1.5);
  EXPECT_FALSE(fs::exists(transcriptions_ / "gone.srt"));

  const Json task = stored("batch_translation_task");
  EXPECT_EQ(task["status"], "completed");
  // A skipped file counts as completed, so the figure is 2 although only one file was translated.
  EXPECT_EQ(task["completed_files"], 2);
  EXPECT_EQ(task["files"][1]["status"], "skipped");
  EXPECT_EQ(task["files"][0]["srt_path"], (transcriptions_ / "clip.srt").string());
  // Both cues went to the model in a single request.
  ASSERT_EQ(ai_.chat_inputs("translation").size(), 1u);
  EXPECT_EQ(ai_.bodies(AiServiceStandIn::kTaskStart)[0]["type"], "translation");
}

// The mode must match exactly, including its case. "bilingualism" is in the list because it is the
// task type that a bilingual run sends to the service, not a mode.
TEST_F(BatchRuns, ModesOtherThanTheTwoAreRefused) {
  for (const char* mode : {"Translate", "translation", "bilingualism", ""}) {
    const Invoked run = translate({"clip.mp4"}, Json{{"translation_mode", mode}});
    EXPECT_EQ(run.answer, "ERR 批量翻译模式无效") << mode;
    // The refusal comes before the first event and before anything is stored.
    EXPECT_TRUE(run.events.empty()) << mode;
  }
  EXPECT_TRUE(stored("batch_translation_task").is_null());
}

// One file succeeds, one has no transcription and one has an SRT without cues. The completed count
// of 2 takes in the skipped file, and with the 1 failed file it adds up to the total of 3.
TEST_F(BatchRuns, CompletedSkippedAndFailedFilesAddUpTheirTokens) {
  // Only the first file reaches the model, so the total stays at this one request's 1000/200 to
  // the end.
  ai_.report_usage(1000, 200);
  transcription("one");
  // The JSON beside it is a good one; the failure comes from the SRT text alone.
  transcription("three", "no subtitles here\n");
  const Invoked run = translate({"one.mp4", "two.mp4", "three.mp4"}, Json{{"translation_mode", "translate"}});
  EXPECT_EQ(run.stages("batch_translation_progress"),
            (std::vector<std::string>{"准备中 0/3 0/0", "翻译中 0/3 0/0", "完成 0/3 1000/200", "翻译中 1/3 0/0",
                                      "跳过 1/3 (two.mp4 未转录，已跳过) 1000/200", "翻译中 2/3 0/0",
                                      "失败 2/3 (SRT 内容为空或格式错误) 1000/200", "全部完成 3/3 1000/200"}));
  const Json task = stored("batch_translation_task");
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["completed_files"], 2);
  EXPECT_EQ(task["failed_files"], 1);
  EXPECT_EQ(task["input_tokens"], 1000);
  EXPECT_EQ(task["output_tokens"], 200);
  // A failed file's transcription is left as it was.
  EXPECT_EQ(file("three.srt"), "no subtitles here\n");
}

// Both commands are sent while the first file is being translated. A cancel breaks that file off,
// whereas a pause lets it finish and stops before the next; either way the task is stored as
// paused and can go on later.
TEST_F(BatchRuns, ACancelStopsTheRunAtItsFileAndAPauseAfterIt) {
  transcription("a");
  transcription("b");
  const struct {
    const char* command;
    std::vector<std::string> stages;
    std::vector<std::string> files;
  } cases[] = {
      // The interrupted file is neither failed nor reported: it waits again.
      {"cancel_ai_operation", {"准备中 0/2 0/0", "翻译中 0/2 0/0"}, {"pending", "pending"}},
      {"pause_batch_translation", {"准备中 0/2 0/0", "翻译中 0/2 0/0", "完成 0/2 10/5"}, {"completed", "pending"}},
  };
  for (const auto& c : cases) {
    // The cancel case comes first and completes no file, so the pause case still starts from the
    // untranslated text. "--on" sends the command when an event with the given stage arrives.
    const Invoked run =
        translate({"a.mp4", "b.mp4"}, Json{{"translation_mode", "translate"}}, {"--on", "翻译中", c.command});
    EXPECT_EQ(run.stages("batch_translation_progress"), c.stages) << c.command;
    const Json task = stored("batch_translation_task");
    EXPECT_EQ(task["status"], "paused") << c.command;
    // An interrupted run has no completion time.
    EXPECT_TRUE(task["completed_at"].is_null()) << c.command;
    EXPECT_EQ(task["files"][0]["status"], c.files[0]) << c.command;
    EXPECT_EQ(task["files"][1]["status"], c.files[1]) << c.command;
  }
}

// Interrupts the second file, so the stored task holds a finished and an unfinished one, and then
// checks that the unfinished one can be translated by a new run.
TEST_F(BatchRuns, AFileCancelledMidRunIsPendingInTheStoredTaskAndANewStartTranslatesIt) {
  transcription("a");
  transcription("b");
  // the second "翻译中" is the second file's
  const Invoked run = translate({"a.mp4", "b.mp4"}, Json{{"translation_mode", "translate"}},
                                {"--on", "翻译中", "get_batch_translation_task", "--on", "翻译中", "cancel_ai_operation"});
  // The first "--on" is used up by a harmless read on the first file, which leaves the cancel for
  // the second. No event closes that file.
  EXPECT_EQ(run.stages("batch_translation_progress"),
            (std::vector<std::string>{"准备中 0/2 0/0", "翻译中 0/2 0/0", "完成 0/2 10/5", "翻译中 1/2 0/0"}));
  // read by a new process, as after a restart
  const Invoked read = invoke("get_batch_translation_task", Json::object());
  // Cuts off the "OK " in front of the JSON.
  auto task = json::parse(read.answer.substr(3));
  ASSERT_TRUE(task.ok()) << read.answer;
  EXPECT_EQ((*task)["status"], "paused");
  EXPECT_EQ((*task)["files"][0]["status"], "completed");
  EXPECT_EQ((*task)["files"][1]["status"], "pending");
  // The file already says pending, so the answer above was not a correction made while reading.
  EXPECT_EQ(stored("batch_translation_task")["files"][1]["status"], "pending");
  EXPECT_EQ(file("b.srt"), kClipSrt);

  // A new start replaces the stored task, which is why b is now file 0.
  const Invoked again = translate({"b.mp4"}, Json{{"translation_mode", "translate"}});
  EXPECT_EQ(again.stages("batch_translation_progress").back(), "全部完成 1/1 10/5");
  EXPECT_EQ(stored("batch_translation_task")["files"][0]["status"], "completed");
  EXPECT_EQ(file("b.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\nEN 今天天气很好\n\n2\n00:00:01,500 --> 00:00:03,000\nEN 我们去公园\n");
}

// One bilingual run writes three pairs of files: both languages together under the base name, the
// source under _1 and the translation under _2. The first part has no usable hot words, the second
// has.
TEST_F(BatchRuns, BilingualModeWritesThePairOfEachLanguage) {
  // "srt" is no media extension: the base name keeps it.
  transcription("talk.srt");
  // The only list is for Japanese, so neither line of this Chinese and English pair has words to
  // replace. Both stages are reported all the same, but no hot-word request goes out.
  testing::write_file(data_ / "hot_words.json", R"([{"lang":"ja","hot_words":[{"word":"公园"}]}])");
  const Invoked run =
      translate({"talk.srt"}, Json{{"translation_mode", "bilingual"}, {"enable_ai_hot_words_replace", true}});
  EXPECT_EQ(run.stages("batch_translation_progress"),
            (std::vector<std::string>{"准备中 0/1 0/0", "翻译中 0/1 0/0", "AI 热词替换中（上行） 0/1 0/0",
                                      "AI 热词替换中（下行） 0/1 0/0", "完成 0/1 10/5", "全部完成 1/1 10/5"}));
  EXPECT_TRUE(ai_.chat_inputs("hot_words").empty());
  EXPECT_EQ(file("talk.srt.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\n今天天气很好\nEN 今天天气很好\n\n"
            "2\n00:00:01,500 --> 00:00:03,000\n我们去公园\nEN 我们去公园\n");
  EXPECT_EQ(file("talk.srt_1.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\n今天天气很好\n\n2\n00:00:01,500 --> 00:00:03,000\n我们去公园\n");
  // Holds the translation alone, with the same times as its source.
  EXPECT_EQ(file("talk.srt_2.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\nEN 今天天气很好\n\n2\n00:00:01,500 --> 00:00:03,000\nEN 我们去公园\n");
  for (const char* name : {"talk.srt.json", "talk.srt_1.json", "talk.srt_2.json"}) {
    auto doc = json::parse(file(name));
    ASSERT_TRUE(doc.ok()) << name;
    EXPECT_EQ((*doc)["segments"].size(), 2u) << name;
  }
  // The service gets another word than the config, where the mode is "bilingual".
  EXPECT_EQ(ai_.bodies(AiServiceStandIn::kTaskStart)[0]["type"], "bilingualism");

  // With hot words for Chinese (the fallback of English too) both lines go
  // through the replacement, which numbers every segment.
  testing::write_file(data_ / "hot_words.json", R"([{"lang":"zh","hot_words":[{"word":"天器"}]}])");
  // The first run has put two-line cues into talk.srt.srt, so the plain source is written again
  // before the second run.
  transcription("talk.srt");
  translate({"talk.srt"}, Json{{"translation_mode", "bilingual"}, {"enable_ai_hot_words_replace", true}});
  EXPECT_FALSE(ai_.chat_inputs("hot_words").empty());
  // After the replacement the numbers count from 1: the second segment has 2, where the source
  // JSON has 1.
  for (const char* name : {"talk.srt_1.json", "talk.srt_2.json"}) {
    const Json second = (*json::parse(file(name)))["segments"][1];
    EXPECT_EQ(second["id"], second["index"]) << name;
    EXPECT_EQ(second["id"], 2) << name;
  }
  // The hot word does not occur in the text, so going through the replacement must leave the words
  // as they are.
  EXPECT_EQ(file("talk.srt_1.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\n今天天气很好\n\n2\n00:00:01,500 --> 00:00:03,000\n我们去公园\n");
}

// A bilingual run writes several files. When one of them cannot be written, the original pair must
// survive, or the user would lose the transcription along with the translation.
TEST_F(BatchRuns, AFailedWriteLeavesTheTranscriptionAsItWas) {
  transcription("clip");
  // A folder under the name of one of the outputs makes that write fail, since a file cannot take
  // the place of a folder.
  fs::create_directories(transcriptions_ / "clip_2.json");
  const Invoked run = translate({"clip.mp4"}, Json{{"translation_mode", "bilingual"}});
  const auto stages = run.stages("batch_translation_progress");
  // Start, translation, failure and end. It is an ASSERT because the next line reads the third
  // entry.
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_TRUE(stages[2].starts_with("失败 0/1 (写入 JSON 文件失败: ")) << stages[2];
  EXPECT_EQ(file("clip.srt"), kClipSrt);
  EXPECT_EQ(file("clip.json"), kClipJson);
  EXPECT_EQ(stored("batch_translation_task")["failed_files"], 1);
}

// Three runs with the real ffmpeg: a good file beside one without a video path, an empty list, and
// an output that is the source itself.
TEST_F(BatchRuns, BurnInRunsEveryFileAndRefusesToWriteOverTheSource) {
  const fs::path video = tmp_ / "in.mp4";
  testing::make_test_video(video, {.seconds = 1.5, .width = 160, .height = 120, .fps = 10});
  const std::string source = testing::read_file(video);
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
  // Fills path and video_path with the same value, so a blank one is missing in both places.
  auto entry = [&](const std::string& id, const std::string& video_path, const fs::path& output) {
    return Json{{"id", id},        {"path", video_path}, {"name", id + ".mp4"}, {"video_path", video_path},
                {"output_path", output.string()}, {"is_bilingual", false}, {"srt_content", srt}};
  };
  // The folder is not created here; the run has to make it.
  const fs::path out = tmp_ / "out" / "burnt.mp4";
  // The second file's path is only blanks, which counts as missing. It fails on its own and leaves
  // the first file's result alone.
  Invoked run = invoke("start_batch_synthesis",
                   Json{{"files", Json::array({entry("a", video.string(), out), entry("b", "  ", tmp_ / "b.mp4")})},
                        {"config", Json{{"export_directory", ""}}}});
  EXPECT_TRUE(run.answer.starts_with(R"(OK {"id":"batch_synthesis_)")) << run.answer;
  EXPECT_EQ(run.stages("batch_synthesis_progress"),
            (std::vector<std::string>{"preparing 0/2", "合成中 0/2", "completed 0/2", "合成中 1/2",
                                      "failed 1/2 (Missing video path)", "completed_all 2/2"}));
  // The only cue ends at 1.0 seconds and the video at 1.5: the burnt video must not be cut off at
  // the last subtitle.
  EXPECT_NEAR(testing::probe_media(out).duration, testing::probe_media(video).duration, 0.1);
  const Json task = stored("batch_synthesis_task");
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["completed_files"], 1);
  EXPECT_EQ(task["failed_files"], 1);
  EXPECT_FALSE(fs::exists(data_ / "staged-outputs"));  // a finished burn leaves no note

  // The empty list is refused before anything is stored, so the task of the run before stays in
  // place.
  const std::string before = testing::read_file(data_ / "app.json");
  run = invoke("start_batch_synthesis", Json{{"files", Json::array()}, {"config", Json{{"export_directory", ""}}}});
  EXPECT_EQ(run.answer, "ERR No files available for batch synthesis");
  EXPECT_EQ(testing::read_file(data_ / "app.json"), before);

  // Through a folder that does not exist, back to the source.
  run = invoke("start_batch_synthesis",
               Json{{"files", Json::array({entry("c", video.string(), tmp_ / "sub" / ".." / "in.mp4")})},
                    {"config", Json{{"export_directory", ""}}}});
  // "sub" is never created, so the output cannot be looked up on disk as written. Only after ".."
  // is resolved does the path turn out to be in.mp4.
  EXPECT_EQ(run.stages("batch_synthesis_progress"),
            (std::vector<std::string>{"preparing 0/1", "合成中 0/1", "failed 0/1 (" + kSameFile + ")",
                                      "completed_all 1/1"}));
  // The source must still be there byte for byte; ffmpeg cannot read a file and write over it at
  // the same time.
  EXPECT_EQ(testing::read_file(video), source);
}

// A burn whose ffmpeg ends well but leaves no usable video fails its file, and
// the video an earlier run burned stays as it was.
TEST_F(BatchRuns, ABurnWithoutAUsableVideoFailsAndKeepsTheEarlierOutput) {
  const fs::path video = tmp_ / "in.mp4", out = tmp_ / "out" / "burnt.mp4", bin = tmp_ / "bin";
  testing::make_test_video(video, {.seconds = 2, .width = 160, .height = 120, .fps = 10});
  fs::create_directories(out.parent_path());
  fs::create_directories(bin);
  // Not a video, just a text that is easy to compare afterwards.
  testing::write_file(out, "the earlier burn");
  const Json file{{"id", "a"},
                  {"path", video.string()},
                  {"name", "a.mp4"},
                  {"video_path", video.string()},
                  {"output_path", out.string()},
                  {"is_bilingual", false},
                  {"srt_content", "1\n00:00:00,000 --> 00:00:01,000\nHello\n"}};
  // The two ways in which the output is unusable: no file at all, or a file whose bytes are no
  // media. The second reason ends with a colon because a detail follows it, so the test compares
  // only the beginning.
  const struct {
    testing::FfmpegFault fault;
    std::string reason;
  } cases[] = {
      {testing::FfmpegFault::ExitsWithoutFile, "FFmpeg 字幕合成失败: 输出文件为空"},
      {testing::FfmpegFault::RandomBytes, "FFmpeg 字幕合成失败: 无法识别为音频或视频: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Its path is passed to invoke as the ffmpeg to run, so the fault happens inside an otherwise
    // normal burn.
    const std::string stand_in = testing::write_ffmpeg_stand_in(bin, c.fault).string();
    Invoked run =
        invoke("start_batch_synthesis",
               Json{{"files", Json::array({file})}, {"config", Json{{"export_directory", ""}}}}, {}, stand_in);
    const auto stages = run.stages("batch_synthesis_progress");
    ASSERT_EQ(stages.size(), 4u) << run.answer;
    EXPECT_TRUE(stages[2].starts_with("failed 0/1 (" + c.reason)) << stages[2];
    const Json task = stored("batch_synthesis_task");
    EXPECT_EQ(task["completed_files"], 0);
    EXPECT_EQ(task["failed_files"], 1);
    EXPECT_EQ(task["files"][0]["status"], "failed");
    // Compares the whole folder, so a half-written file left beside the earlier video would fail
    // the test too.
    EXPECT_EQ(testing::folder_contents(out.parent_path()),
              (std::map<std::string, std::string>{{"burnt.mp4", "the earlier burn"}}));
    // A failed burn must clear its note just as a finished one does.
    EXPECT_FALSE(fs::exists(data_ / "staged-outputs"));
  }
}

}  // namespace
}  // namespace quorle::app
