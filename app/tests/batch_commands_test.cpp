/*
 * Checks the batch commands against an app.json in a temporary data folder. The first test writes
 * tasks as a process that ended mid-run would have left them and reads them back through the
 * commands. The second starts a transcription run with no files, so that the queue goes from start
 * to finish without any media. The fixture redirects XDG_DATA_HOME, which keeps the user's real
 * data folder out of the tests.
 */
#include "app/batch_commands.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "batch/transcription_queue.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

class BatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_command_state(app_.state);
    std::filesystem::create_directories(app_json_.parent_path());
  }
  std::string call(const std::string& name, Json payload) { return call_command(app_, name, std::move(payload)); }

  // The order matters: the variable and the path below are both made from this folder, and it is
  // removed only after they are gone.
  testing::TempDir data_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  std::filesystem::path app_json_ = data_.path() / "com.quorle" / "app.json";
  AppContext app_;
};

// A task stored as running cannot still be running when a new process reads it. The answer is
// corrected for that, while the stored text stays byte for byte the same.
TEST_F(BatchCommands, AStoredRunOfAnEarlierProcessIsAnsweredAsItsExitLeftIt) {
  // Without an app.json there is no task, which is an answer and not an error.
  EXPECT_EQ(call("get_batch_transcription_task", Json::object()), "OK null");
  const std::string stored =
      R"({"batch_transcription_task":{"id":"batch_1","status":"running","total_files":1,
    "completed_files":0,"failed_files":0,"files":[{"id":"a","path":"/a.mp4","name":"a.mp4","status":"transcribing",
    "error":null,"output_path":null,"srt_path":null,"json_path":null}],"config":{"model":"m","language":"zh",
    "project_name":"p","max_subtitle_length":20,"export_directory":""},"started_at":"S","completed_at":null,
    "current_file_index":0,"current_file_progress":10.5,"current_stage":"t"}})";
  testing::write_file(app_json_, stored);
  const std::string reply = call("get_batch_transcription_task", Json::object());
  // The interrupted transcription is answered as paused, so that it can be resumed, and its file
  // goes from transcribing back to pending.
  EXPECT_TRUE(reply.starts_with(R"(OK {"id":"batch_1","status":"paused","total_files":1,)")) << reply;
  // The position and the progress are passed on as they were stored.
  EXPECT_TRUE(reply.ends_with(R"("current_file_progress":10.5,"current_stage":"t"})")) << reply;
  EXPECT_NE(reply.find(R"("status":"pending")"), std::string::npos) << reply;
  EXPECT_EQ(testing::read_file(app_json_), stored);  // a read writes nothing

  // An interrupted burn-in is answered differently from a transcription: the task counts as
  // completed and its unfinished file as failed, with a text saying that the program had ended.
  const std::string burning =
      R"({"batch_synthesis_task":{"id":"batch_synthesis_1","status":"running","total_files":1,"completed_files":0,
    "failed_files":0,"files":[{"id":"a","path":"/a.mp4","name":"a.mp4","video_path":"/a.mp4",
    "output_path":"/o/a.mp4","status":"synthesizing","error":null}],"config":{"export_directory":"/o"},"started_at":"S","completed_at":null,
    "current_file_index":0,"current_file_progress":10.5,"current_stage":"processing"}})";
  testing::write_file(app_json_, burning);
  const std::string burnt = call("get_batch_synthesis_task", Json::object());
  EXPECT_TRUE(burnt.starts_with(R"(OK {"id":"batch_synthesis_1","status":"completed","total_files":1,)")) << burnt;
  EXPECT_NE(burnt.find(R"("failed_files":1,)"), std::string::npos) << burnt;
  EXPECT_NE(burnt.find(R"("status":"failed","error":"程序已退出，未完成")"), std::string::npos) << burnt;
  EXPECT_EQ(testing::read_file(app_json_), burning);

  // A stored value that is not a task reads as no task. Pausing it succeeds as well, and neither
  // call replaces the 42.
  testing::write_file(app_json_, R"({"batch_translation_task":42})");
  EXPECT_EQ(call("get_batch_translation_task", Json::object()), "OK null");
  EXPECT_EQ(call("pause_batch_translation", Json{{"taskId", "nope"}}), "OK null");
  EXPECT_EQ(testing::read_file(app_json_), R"({"batch_translation_task":42})");
}

// With no files the run has only its first and last stage, which makes the events, the stored
// result and the cancel flag easy to check.
TEST_F(BatchCommands, StartAndResumeOfTheTranscriptionQueue) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Captures the locals by reference, so the queue's loop must have ended before this test
  // returns.
  app_.emit = [&](const std::string& window, const std::string& event, const Json& payload) {
    std::lock_guard lock(mu);
    seen.push_back(window + " " + event + " " + payload["stage"].get<std::string>() + " " +
                   std::to_string(payload["total_files"].get<int>()));
  };
  // The flag the page cannot send: a start clears it.
  app_.state.get<TranscriptionCancelFlag>()->flag->store(true);
  // The reply shows the task as it was started, running with 0 files, even though the run may be
  // over a moment later.
  const std::string reply = call(
      "start_batch_transcription",
      Json{
          {"files", Json::array()},
          {"config", Json{{"model", "m"}, {"language", "zh"}, {"max_subtitle_length", 20}, {"export_directory", ""}}}});
  EXPECT_TRUE(reply.starts_with(R"(OK {"id":"batch_)")) << reply;
  EXPECT_NE(reply.find(R"("status":"running","total_files":0,)"), std::string::npos) << reply;
  // The loop works in the background. Waiting for it is what allows seen to be read without the
  // lock and the stored task to be compared in its final state.
  batch::wait_for_batch_transcription_loops();
  EXPECT_FALSE(app_.state.get<TranscriptionCancelFlag>()->flag->load());
  EXPECT_EQ(seen, (std::vector<std::string>{"* batch_transcription_progress 准备中 0",
                                            "* batch_transcription_progress 全部完成 0"}));
  // The store writes a blank after the colon, unlike the compact replies, so the text searched for
  // has one too.
  EXPECT_NE(testing::read_file(app_json_).find(R"("status": "completed")"), std::string::npos);

  // An unknown id is refused even though the run above has left a task in app.json.
  EXPECT_EQ(call("resume_batch_transcription", Json{{"taskId", "batch_1"}}), "ERR 任务不存在");
  // A missing argument is reported by its name before a run is started.
  EXPECT_TRUE(
      call("start_batch_transcription", Json{{"files", Json::array()}}).starts_with("ERR invalid args `config`"));
}

}  // namespace
}  // namespace quorle::app
